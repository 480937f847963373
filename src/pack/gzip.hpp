// The gzip member inside a pack file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pack {

// Decompresses the first gzip member of `data` (RFC 1952) and checks its CRC-32 and length
// trailer; bytes after the member are not read. Errors: "invalid gzip header",
// "corrupt deflate stream", "corrupt gzip stream does not have a matching checksum", and
// "unexpected end of file" for a member cut short.
std::expected<std::string, std::string> gunzip(std::string_view data);

}  // namespace pack
