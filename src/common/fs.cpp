#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace common {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir, then the parents when the first attempt finds none, then mkdir again. A directory that
// appears meanwhile (another process creating the same tree) counts as success.
int make_tree(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_dir(dir) ? 0 : err;
  std::filesystem::path parent = dir.parent_path();
  if (parent == dir) return err;
  if (int perr = make_tree(parent)) return perr;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(dir) ? 0 : err;
}

}  // namespace

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  if (int err = make_tree(dir)) return std::unexpected(os_error(err));
  return {};
}

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

namespace {

// An open file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why `st` does not describe a regular file, or empty when it does.
std::string not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  return "not a regular file";
}

// Opens `path` for reading and gives its status in `st`. With `regular_only`, what is not a regular
// file is refused before it is opened (opening a FIFO waits for a writer), and again on the open
// file in case the path changed in between.
std::expected<Fd, std::string> open_to_read(const std::filesystem::path& path, bool regular_only,
                                            struct stat& st) {
  if (regular_only) {
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (auto why = not_regular(st); !why.empty()) return std::unexpected(why);
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (regular_only) {
    if (auto why = not_regular(st); !why.empty()) return std::unexpected(why);
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  ReadOptions options) {
  struct stat st {};
  auto fd = open_to_read(path, options.regular_only, st);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  if (S_ISREG(st.st_mode)) {
    data.reserve(
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), options.limit)));
  }
  char buf[1 << 16];
  while (data.size() < options.limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, options.limit - data.size()));
    ssize_t n = ::read(fd->get(), buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (map_) ::munmap(map_, size_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_ = std::move(other.read_);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (map_) ::munmap(map_, size_);
}

std::expected<FileBytes, std::string> map_file(const std::filesystem::path& path,
                                               const MapOptions& options) {
  struct stat st {};
  auto fd = open_to_read(path, options.regular_only, st);
  if (!fd) return std::unexpected(fd.error());
  FileBytes file;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) return file;
    void* map =
        ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd->get(), 0);
    if (map != MAP_FAILED) {
      ::madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
      file.map_ = static_cast<char*>(map);
      file.size_ = static_cast<size_t>(st.st_size);
      return file;
    }
    // A file larger than the address space the process may take: read as a device would be.
    if (errno != ENOMEM) return std::unexpected(os_error(errno));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    file.read_.append(buf, static_cast<size_t>(n));
    if (options.enough && options.enough(file.read_)) break;
  }
  return file;
}

}  // namespace common
