#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace common {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

// Why mkdir's `err` left no directory at `dir`: 0 when one stands there after all; for EEXIST
// over a symbolic link that cannot be followed (its target missing, or a loop), the error of
// following it, since mkdir makes nothing through such a link.
int not_made(const std::filesystem::path& dir, int err) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : err;
  const int follow = errno;
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return follow;
  return err;
}

// mkdir, then the parents when the first attempt finds none, then mkdir again. A directory that
// appears meanwhile (another process creating the same tree) counts as success.
int make_tree(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return not_made(dir, err);
  std::filesystem::path parent = dir.parent_path();
  if (parent == dir) return err;
  if (int perr = make_tree(parent)) return perr;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  return not_made(dir, errno);
}

}  // namespace

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  if (int err = make_tree(dir)) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, int> make_dirs(const std::filesystem::path& dir) {
  if (int err = make_tree(dir)) return std::unexpected(err);
  return {};
}

DiskFault disk_fault(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return DiskFault::full;
    case EACCES:
    case EPERM:
    case EROFS:
      return DiskFault::unwritable;
    case EEXIST:  // mkdir found a file there
    case ENOTDIR:
      return DiskFault::not_a_directory;
    case ENOENT:  // a symbolic link to nothing (create_dir_all)
    case ELOOP:
      return DiskFault::leads_nowhere;
    default:
      return DiskFault::other;
  }
}

bool nearly_full(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < FULL_MARGIN;
}

std::string disk_failure_text(DiskFault fault, const std::string& detail) {
  const char* sentence = nullptr;
  switch (fault) {
    case DiskFault::full:
      sentence = "הדיסק מלא: יש לפנות מקום ולנסות שוב.";
      break;
    case DiskFault::unwritable:
      sentence =
          "אין אפשרות לכתוב בתיקיית הנתונים או בקובץ המאגר: יש לבדוק שאינם לקריאה בלבד ושיש הרשאה "
          "לכתוב בהם.";
      break;
    case DiskFault::not_a_directory:
      sentence = "בנתיב של תיקיית הנתונים יש קובץ במקום תיקייה: יש להעביר אותו או לשנות את שמו.";
      break;
    case DiskFault::leads_nowhere:
      sentence =
          "הנתיב של תיקיית הנתונים מוביל למקום שאינו קיים: קישור סמלי בנתיב מצביע על מה שנמחק או "
          "הועבר. יש לתקן את הקישור או להסיר אותו.";
      break;
    case DiskFault::busy:
      sentence = "המאגר תפוס: תוכנה אחרת כותבת בו. יש לנסות שוב בעוד רגע.";
      break;
    case DiskFault::damaged_index:
      sentence = "אינדקס החיפוש של המאגר פגום: ייבוא של קובץ מאגר (בעמוד הייבוא) בונה אותו מחדש.";
      break;
    case DiskFault::other:
      return detail;
  }
  return std::string(sentence) + " (" + isolated(detail) + ")";
}

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

namespace {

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
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (regular_only) {
    if (auto why = not_regular(st); !why.empty()) return std::unexpected(why);
  }
  return fd;
}

}  // namespace

namespace {

constexpr size_t PIECE = 1 << 16;

// Reads the file at `path` into `sink` as ReadOptions say. `sink` gives room for more bytes with
// room(n) (null when memory runs out), keeps them with added(n), and shows what it holds with
// bytes().
template <class Sink>
std::expected<void, std::string> read_into(const std::filesystem::path& path,
                                           const ReadOptions& options, Sink& sink) {
  struct stat st {};
  auto fd = open_to_read(path, options.regular_only, st);
  if (!fd) return std::unexpected(fd.error());
  const bool refuse = !options.too_large.empty();
  // Read one byte past the limit to tell a longer file from one of exactly that size.
  uint64_t want = refuse && options.limit < UINT64_MAX ? options.limit + 1 : options.limit;
  bool too_large = false;
  const bool regular = S_ISREG(st.st_mode);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (regular) {
    if (refuse && size > options.limit) {
      too_large = true;  // its first piece alone is read, for `enough` to judge
      want = std::min<uint64_t>(want, PIECE);
    } else if (!sink.room(static_cast<size_t>(std::min(size, want)) + 1)) {
      return std::unexpected(std::string("out of memory"));
    }
  }
  for (uint64_t read = 0; read < want;) {
    // A regular file is read to its known size, then one byte tells whether it has grown: the
    // room made for it at once is not outgrown.
    uint64_t piece = PIECE;
    if (regular && read <= size) piece = std::max<uint64_t>(1, std::min(piece, size - read));
    const auto n = static_cast<size_t>(std::min(piece, want - read));
    char* into = sink.room(n);
    if (!into) return std::unexpected(std::string("out of memory"));
    ssize_t got = ::read(fd->get(), into, n);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    sink.added(static_cast<size_t>(got));
    read += static_cast<uint64_t>(got);
    if (options.enough && options.enough(sink.bytes())) return {};
  }
  if (refuse && (too_large || sink.bytes().size() > options.limit)) {
    return std::unexpected(options.too_large);
  }
  return {};
}

// A std::string as read_into's sink.
struct StringSink {
  std::string text;
  size_t size = 0;
  char* room(size_t more) {
    if (text.size() < size + more) text.resize(size + more);
    return text.data() + size;
  }
  void added(size_t n) { size += n; }
  std::string_view bytes() const { return std::string_view(text).substr(0, size); }
};

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  const ReadOptions& options) {
  StringSink sink;
  if (auto read = read_into(path, options, sink); !read) return std::unexpected(read.error());
  sink.text.resize(sink.size);
  return std::move(sink.text);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_) ::munmap(data_, capacity_);
}

char* FileBytes::room(size_t more) {
  if (more > SIZE_MAX - size_) return nullptr;
  if (size_ + more > capacity_) {
    // Half as much again, in whole pages: the kernel moves the pages, not their contents.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t capacity = std::max({size_ + more, capacity_ + capacity_ / 2, size_t{1} << 20});
    capacity = (capacity + page - 1) / page * page;
    void* grown = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return nullptr;
    // In huge pages where the system allows it: a fault a page makes reading a large file into
    // small pages several times slower than the read itself.
    (void)::madvise(grown, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  return data_ + size_;
}

std::expected<FileBytes, std::string> read_file_bytes(const std::filesystem::path& path,
                                                      const ReadOptions& options) {
  FileBytes file;
  if (auto read = read_into(path, options, file); !read) return std::unexpected(read.error());
  return file;
}

std::string file_not_opened(const std::string& reason) {
  return "הקובץ לא נפתח: " + isolated(reason);
}

// Writes `bytes` to `path`, creating or replacing the file; an os_error text on failure.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd.close();
}

}  // namespace common
