// File-system helpers whose error texts are the ones users see.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace common
