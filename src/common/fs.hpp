// File-system helpers whose error texts are the ones users see.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// The system's description of errno `code` in the form "{description} (os error {code})",
// e.g. "File exists (os error 17)".
std::string os_error(int code);

// Creates `dir` and every missing parent (mode 0777 less the file-creation mask). An existing
// directory is no error; a file standing at the path is ("File exists (os error 17)"), and a
// symbolic link that leads nowhere is ENOENT ("No such file or directory (os error 2)") or ELOOP.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);
// The same, failing with the errno of the failure.
std::expected<void, int> make_dirs(const std::filesystem::path& dir);

// The failures of the archive that the user can do something about: of the disk under it, of
// the data directory's path, of another program's hold on it, of its search index.
enum class DiskFault {
  other,
  full,             // no space left (or the user's quota spent)
  unwritable,       // a read-only file system, or no permission to write
  not_a_directory,  // a file stands where the data directory or one of its parents should be
  leads_nowhere,    // a symbolic link on the data directory's path points at nothing
  busy,             // another program held the archive's write lock past the busy wait
  damaged_index,    // the full-text index is damaged (a search fails)
};

// The kind of failure that errno `code` is, for a file or directory of the archive.
DiskFault disk_fault(int code);

// Whether the file system that holds `path` has (almost) no space left for the user: less than
// FULL_MARGIN bytes. A failed write whose errno was lost is then taken for a full disk.
constexpr uint64_t FULL_MARGIN = 1 << 20;
bool nearly_full(const std::filesystem::path& path);

// The one text a user reads for a failure of the archive: for `fault` a short Hebrew sentence that
// says what is wrong and what to do, then `detail` (the library's or the system's own text) in
// parentheses, isolated (common::isolated) so that the line reads in order; `detail` alone for any
// other failure.
std::string disk_failure_text(DiskFault fault, const std::string& detail);

// The system's temporary directory as it is given: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// How read_file and read_file_bytes read.
struct ReadOptions {
  // Refuse what is not a regular file, before reading a byte: a directory with
  // "Is a directory (os error 21)", a FIFO or device with "not a regular file" (reading one
  // could wait for a writer or never end).
  bool regular_only = false;
  // Read at most this many bytes; what follows is left unread. With `too_large`, a longer file is
  // refused with that text instead: a regular file by its size, once its first piece has been
  // read (so that `enough` may still judge it), anything else once it has given more.
  uint64_t limit = UINT64_MAX;
  std::string too_large = {};
  // Asked after each piece read with everything read so far: true when the rest is not wanted,
  // and what was read is the result.
  std::function<bool(std::string_view)> enough = {};
};

// Reads the file at `path` (whole, unless `options` limit it). Errors are os_error texts.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  const ReadOptions& options = {});

// The refusal of a file chosen by the user that cannot be read: "הקובץ לא נפתח: {reason}", the
// reason being read_file's text, isolated (common::isolated). Shared by the attachments of a send
// and the import of a pack.
std::string file_not_opened(const std::string& reason);

// Writes `bytes` to `path`, creating or replacing the file (mode 0666 less the file-creation
// mask). Errors are os_error texts.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Bytes read from a file into memory of the process's own (an anonymous mapping), which no other
// program can change or shorten; released when it goes. Grown without copying what it holds, so
// reading a file costs about its size. Move-only; one thread at a time.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

  // For the reader filling it: room for `more` bytes after those held (null when memory runs
  // out), then `added` keeps `n` of them.
  char* room(size_t more);
  void added(size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;  // a mapping of capacity_ bytes, or none
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads the file at `path` as read_file does, into FileBytes. Memory running out is the error
// "out of memory".
std::expected<FileBytes, std::string> read_file_bytes(const std::filesystem::path& path,
                                                      const ReadOptions& options = {});

}  // namespace common
