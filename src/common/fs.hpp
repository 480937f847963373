// File-system helpers whose error texts are the ones users see.
#pragma once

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

// Reads the whole regular file at `path`. Errors are os_error texts.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace common
