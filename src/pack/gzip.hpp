// The gzip member inside a pack file, inflated piece by piece.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"
#include "common/utf8.hpp"

struct z_stream_s;

namespace pack {

// The text of the first gzip member of `data` (RFC 1952), given to a reader as it is inflated, in
// pieces the size of the reader's buffer: the text is never held whole. Bytes after the member
// are not read.
//
// Its faults, in the order of the checks that a whole text would go through: the member's own
// ("invalid gzip header", "corrupt deflate stream", "unexpected end of file" for a member cut
// short, "corrupt gzip stream does not have a matching checksum" for a CRC-32 or length trailer
// that does not match), then "stream did not contain valid UTF-8". A read fails with the first
// fault of the whole member: on finding a text that is not UTF-8 it inflates the rest, and a
// fault of the member found there is the one reported. After the end, read gives 0.
//
// `data` must outlive the source. One thread at a time.
class GzipText : public common::ByteSource {
 public:
  explicit GzipText(std::string_view data);
  ~GzipText() override;
  GzipText(const GzipText&) = delete;
  GzipText& operator=(const GzipText&) = delete;

  std::expected<size_t, std::string> read(char* buffer, size_t size) override;

  // For a reader that stopped before the end: inflates and checks the rest of the member,
  // keeping none of it, and gives its first fault, or none when the whole member is sound.
  std::optional<std::string> drain();

  // The fault that ended the reading, once read has failed.
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  // Inflates into [buffer, buffer + size) and checks what came out; gives the bytes produced
  // (0 at the end), or records the member's fault.
  std::expected<size_t, std::string> inflate_into(char* buffer, size_t size);
  std::expected<size_t, std::string> fail(std::string text);

  std::string_view data_;
  size_t at_ = 0;                  // next byte of `data_` to inflate
  std::unique_ptr<z_stream_s> z_;  // zlib's state, once the header has been read
  bool started_ = false;
  bool ended_ = false;
  uint32_t crc_ = 0;
  uint32_t length_ = 0;  // of the text, modulo 2^32, as the trailer holds it
  common::Utf8Check utf8_;
  std::optional<std::string> fault_;
};

}  // namespace pack
