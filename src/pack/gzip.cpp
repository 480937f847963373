/*
 * Unpacks one gzip member, a buffer at a time, and checks that the result is intact UTF-8 text.
 * read and drain both pull from inflate_into, which parses the header before the first output,
 * inflates, and checks the trailer once the stream ends. They share the input position, the
 * running checksum and the UTF-8 state, so drain carries on where read stopped. A stored fault is
 * returned again by later calls.
 */
#include "pack/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace pack {

namespace {

constexpr const char* BAD_HEADER = "invalid gzip header";
constexpr const char* CUT_SHORT = "unexpected end of file";

// Works from the highest byte down: bytes 34 12 give 0x1234. The caller must have checked that
// `count` bytes exist at `at`.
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
    // The extra field itself may run past the data, leaving `at` beyond the end; find then gives
    // npos, and the size checks below catch the rest.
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
    // The header CRC is the low 16 bits of the CRC-32 of the header bytes before it.
    uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), at) & 0xFFFF;
    if (crc != little_endian(data, at, 2)) return std::unexpected(BAD_HEADER);
    at += 2;
  }
  if (at > data.size()) return std::unexpected(BAD_HEADER);
  return at;
}

constexpr size_t DRAIN_PIECE = 64 * 1024;

}  // namespace

GzipText::GzipText(std::string_view data) : data_(data) {}

GzipText::~GzipText() {
  // started_ is set only once inflateInit2 has succeeded, so there is a stream to end.
  if (started_) inflateEnd(z_.get());
}

std::expected<size_t, std::string> GzipText::fail(std::string text) {
  fault_ = std::move(text);
  return std::unexpected(*fault_);
}

std::expected<size_t, std::string> GzipText::inflate_into(char* buffer, size_t size) {
  // Must precede the ended_ test: a bad trailer is found with ended_ already set and would
  // otherwise pass as a normal end.
  if (fault_) return std::unexpected(*fault_);
  if (ended_ || size == 0) return 0;
  if (!started_) {
    auto header = header_length(data_);
    if (!header) return fail(header.error());
    z_ = std::make_unique<z_stream>();
    // Negative window bits ask zlib for raw deflate, since header and trailer are handled here.
    if (inflateInit2(z_.get(), -MAX_WBITS) != Z_OK) return fail("out of memory");
    started_ = true;
    at_ = *header;
  }
  auto room = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
  z_->next_out = reinterpret_cast<Bytef*>(buffer);
  z_->avail_out = room;
  // Repeats until a byte comes out or the stream ends: inflate can consume input without giving
  // output, and 0 must mean the end.
  while (z_->avail_out == room) {
    auto in_chunk = static_cast<uInt>(std::min<size_t>(data_.size() - at_, UINT32_MAX));
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + at_));
    z_->avail_in = in_chunk;
    int rc = inflate(z_.get(), Z_NO_FLUSH);
    at_ += in_chunk - z_->avail_in;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail("corrupt deflate stream");
    if (rc == Z_MEM_ERROR) return fail("out of memory");
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR && at_ == data_.size()) return fail(CUT_SHORT);
  }
  size_t produced = room - z_->avail_out;
  crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer), produced));
  length_ += static_cast<uint32_t>(produced);
  if (ended_) {
    if (data_.size() < at_ + 8) return fail(CUT_SHORT);
    // gzip stores the length modulo 2^32, so a text of 4 GiB and 5 bytes has 5 here. On a mismatch
    // the last piece is withheld.
    if (crc_ != little_endian(data_, at_, 4) || length_ != little_endian(data_, at_ + 4, 4)) {
      return fail("corrupt gzip stream does not have a matching checksum");
    }
  }
  return produced;
}

std::expected<size_t, std::string> GzipText::read(char* buffer, size_t size) {
  auto got = inflate_into(buffer, size);
  if (!got) return got;
  // A count of 0 is taken as the end, so `size` must not be 0.
  bool utf8 = utf8_.feed(std::string_view(buffer, *got)) && (*got > 0 || utf8_.finish());
  // Reading on first lets a damaged stream be reported ahead of bad UTF-8. The dereference relies
  // on finish() failing once bad bytes were fed.
  if (!utf8) return std::unexpected(*drain());
  return got;
}

std::optional<std::string> GzipText::drain() {
  auto scratch = std::make_unique<char[]>(DRAIN_PIECE);
  for (;;) {
    auto got = inflate_into(scratch.get(), DRAIN_PIECE);
    if (!got) return fault_;
    utf8_.feed(std::string_view(scratch.get(), *got));
    if (*got == 0) break;
  }
  if (!utf8_.finish()) fault_ = "stream did not contain valid UTF-8";
  return fault_;
}

}  // namespace pack
