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
// directory is no error; a file standing at the path is ("File exists (os error 17)").
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// The system's temporary directory as it is given: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// How read_file reads.
struct ReadOptions {
  // Refuse what is not a regular file, before reading a byte: a directory with
  // "Is a directory (os error 21)", a FIFO or device with "not a regular file" (reading one
  // could wait for a writer or never end).
  bool regular_only = false;
  // Read at most this many bytes; what follows is left unread.
  uint64_t limit = UINT64_MAX;
};

// Reads the file at `path` (whole, unless `options` limit it). Errors are os_error texts.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  ReadOptions options = {});

struct MapOptions {
  // Refuse what is not a regular file, as ReadOptions::regular_only does.
  bool regular_only = false;
  // Asked after each piece read from a pipe or a device, with everything read so far: true when
  // the rest is not wanted.
  std::function<bool(std::string_view)> enough;
};

// The contents of a file, mapped into memory or read into it; unmaps itself. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view bytes() const { return map_ ? std::string_view(map_, size_) : read_; }

 private:
  friend std::expected<FileBytes, std::string> map_file(const std::filesystem::path&,
                                                        const MapOptions&);
  char* map_ = nullptr;  // a mapping of size_ bytes, or none
  size_t size_ = 0;
  std::string read_;
};

// The contents of the file at `path` without reading a regular file: it is mapped into memory
// read-only, its pages read from the file as they are touched (in order, as the kernel is told)
// and dropped again when memory runs short, so a file larger than memory can be gone through.
// Anything else (a pipe, a device), and a file larger than the address space the process may
// take, is read into memory to its end, unless `options.enough` says the rest is not wanted.
// Errors are os_error texts. The mapping shows the file as it is: another program that shortens
// the file meanwhile makes reading beyond its new end fail.
std::expected<FileBytes, std::string> map_file(const std::filesystem::path& path,
                                               const MapOptions& options = {});

}  // namespace common
