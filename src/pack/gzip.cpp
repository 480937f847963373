#include "pack/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace pack {

namespace {

constexpr const char* BAD_HEADER = "invalid gzip header";
constexpr const char* CUT_SHORT = "unexpected end of file";

uint32_t little_endian(std::string_view bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// Length of the member's header (fixed part, extra field, name, comment, header CRC), or an error.
std::expected<size_t, std::string> header_length(std::string_view data) {
  enum : uint8_t { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16, RESERVED = 0xE0 };
  if (data.size() < 10) return std::unexpected(BAD_HEADER);
  auto flags = static_cast<uint8_t>(data[3]);
  if (static_cast<uint8_t>(data[0]) != 0x1F || static_cast<uint8_t>(data[1]) != 0x8B ||
      data[2] != 8 || (flags & RESERVED)) {
    return std::unexpected(BAD_HEADER);
  }
  size_t at = 10;
  if (flags & FEXTRA) {
    if (data.size() < at + 2) return std::unexpected(BAD_HEADER);
    at += 2 + little_endian(data, at, 2);
  }
  for (uint8_t text : {FNAME, FCOMMENT}) {
    if (!(flags & text)) continue;
    size_t end = data.find('\0', at);
    if (end == std::string_view::npos) return std::unexpected(BAD_HEADER);
    at = end + 1;
  }
  if (flags & FHCRC) {
    if (data.size() < at + 2) return std::unexpected(BAD_HEADER);
    uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), at) & 0xFFFF;
    if (crc != little_endian(data, at, 2)) return std::unexpected(BAD_HEADER);
    at += 2;
  }
  if (at > data.size()) return std::unexpected(BAD_HEADER);
  return at;
}

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

}  // namespace

std::expected<std::string, std::string> gunzip(std::string_view data) {
  auto header = header_length(data);
  if (!header) return std::unexpected(header.error());

  std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
  if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) return std::unexpected("out of memory");
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + *header));
  size_t in_left = data.size() - *header;

  // The trailer of a pack that is one member and nothing after it holds the size of the text:
  // reserve it at once rather than grow the text by copies. Bytes after the member make the hint
  // meaningless, so it is bounded by what deflate can give; pages reserved and never written cost
  // no memory.
  std::string out;
  uint64_t hint = data.size() >= 4 ? little_endian(data, data.size() - 4, 4) : 0;
  if (hint <= 1032 * static_cast<uint64_t>(data.size())) out.reserve(hint + 1);

  int rc = Z_OK;
  size_t produced = 0;
  while (rc != Z_STREAM_END) {
    // Grows within the reserved capacity while the hint holds, geometrically beyond it.
    if (produced == out.size()) {
      size_t room = size_t{1} << 20;
      if (out.capacity() > produced) room = std::min(room, out.capacity() - produced);
      out.resize(produced + room);
    }
    auto in_chunk = static_cast<uInt>(std::min<size_t>(in_left, UINT32_MAX));
    z->avail_in = in_chunk;
    auto out_chunk = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    z->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z->avail_out = out_chunk;
    rc = inflate(z.get(), Z_NO_FLUSH);
    in_left -= in_chunk - z->avail_in;
    produced += out_chunk - z->avail_out;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return std::unexpected("corrupt deflate stream");
    if (rc == Z_MEM_ERROR) return std::unexpected("out of memory");
    if (rc == Z_BUF_ERROR && in_left == 0) return std::unexpected(CUT_SHORT);
  }
  out.resize(produced);

  size_t trailer = data.size() - in_left;
  if (data.size() < trailer + 8) return std::unexpected(CUT_SHORT);
  uint32_t crc =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));
  if (crc != little_endian(data, trailer, 4) ||
      static_cast<uint32_t>(out.size()) != little_endian(data, trailer + 4, 4)) {
    return std::unexpected("corrupt gzip stream does not have a matching checksum");
  }
  return out;
}

}  // namespace pack
