#include "outbox/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace outbox {

namespace {

// An open file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string cannot_open(const std::string& reason) { return "הקובץ לא נפתח: " + reason; }

// Why `st` does not describe a regular file, or empty when it does.
std::string not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return common::os_error(EISDIR);
  return "not a regular file";
}

}  // namespace

std::string attachment_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !common::valid_utf8(last)) return "file";
  return std::string(last);
}

std::expected<File, std::string> read_file(std::string_view path, uint64_t budget) {
  File file;
  file.name = attachment_name(path);

  // The key is compared after lower-casing. ASCII lower-casing is enough: the accepted keys are
  // ASCII, and no non-ASCII letter lower-cases to one of their letters.
  std::string key =
      file.name.substr(file.name.rfind('.') == std::string::npos ? 0 : file.name.rfind('.') + 1);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto kind = std::find_if(std::begin(ATTACHMENT_TYPES), std::end(ATTACHMENT_TYPES),
                           [&](const AttachmentType& t) { return t.key == key; });
  if (kind == std::end(ATTACHMENT_TYPES)) return std::unexpected(std::string(REFUSED_KIND));
  file.type = std::string(kind->mime);

  // Only a regular file is opened: opening a FIFO would wait for a writer, and a device has no
  // end. The check is made again on the open descriptor, in case the path changed in between.
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(cannot_open(common::os_error(errno)));
  if (auto why = not_regular(st); !why.empty()) return std::unexpected(cannot_open(why));
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(cannot_open(common::os_error(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(cannot_open(common::os_error(errno)));
  if (auto why = not_regular(st); !why.empty()) return std::unexpected(cannot_open(why));

  const uint64_t most = budget + 1;
  file.data.reserve(
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), most)));
  char buf[1 << 16];
  while (file.data.size() < most) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - file.data.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cannot_open(common::os_error(errno)));
    }
    file.data.append(buf, static_cast<size_t>(n));
  }
  return file;
}

std::expected<Attachments, std::string> read_files(const std::vector<std::string>& paths) {
  Attachments read;
  uint64_t total = 0;
  for (const auto& path : paths) {
    auto file = read_file(path, UPLOAD_LIMIT_BYTES - total);
    if (!file) return std::unexpected(file.error());
    total += file->data.size();
    read.files.push_back(std::move(*file));
    if (total > UPLOAD_LIMIT_BYTES) {
      read.too_large = true;
      break;
    }
  }
  return read;
}

}  // namespace outbox
