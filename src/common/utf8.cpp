#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace common {

namespace {

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed; `bad` is
// then the length of its maximal subpart (at least 1), the bytes one U+FFFD replaces.
size_t sequence(std::string_view s, size_t& bad) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    uint8_t d = b(i);
    if (i == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return 0;
    bad = i + 1;
  }
  return need + 1;
}

// Index of the first byte of `bytes` from `i` on that the vector loop cannot vouch for: blocks
// of 16 bytes holding only ASCII and two-byte sequences (Latin accents, Hebrew, Arabic…) pass at
// once; anything else is left to the byte-wise check. The index never falls inside a sequence.
size_t skip_simple(std::string_view bytes, size_t i) {
#ifdef __SSE2__
  const __m128i cont_below = _mm_set1_epi8(static_cast<char>(0xC0));  // 80..BF: below C0
  const __m128i lead_above = _mm_set1_epi8(static_cast<char>(0xC1));  // C2..DF: above C1
  const __m128i lead_below = _mm_set1_epi8(static_cast<char>(0xE0));  //         below E0
  unsigned carry = 0;  // the previous block ended with a lead byte
  while (i + 16 <= bytes.size()) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
    // As signed bytes: 80..BF are -128..-65, C0..FF are -64..-1.
    auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, cont_below)));
    auto lead = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(x, lead_above), _mm_cmplt_epi8(x, lead_below))));
    if ((high & ~(cont | lead)) != 0 || (((lead << 1) | carry) & 0xFFFF) != cont) break;
    carry = lead >> 15;
    i += 16;
  }
  return i - carry;
#else
  return i;
#endif
}

}  // namespace

std::optional<char32_t> detail::decode_long_utf8(std::string_view s, size_t i, size_t& length) {
  size_t bad = 1;
  length = sequence(s.substr(i), bad);
  if (length == 0) {
    length = 1;
    return std::nullopt;
  }
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  if (length == 1) return char32_t{b(0)};
  char32_t cp = b(0) & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) cp = cp << 6 | (b(k) & 0x3Fu);
  return cp;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0, bad;
  const size_t size = bytes.size();
  while (i < size) {
    i = skip_simple(bytes, i);
    if (i == size) break;
    size_t n = sequence(bytes.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Gives `keep` each well-formed sequence of `bytes` and `replace` each maximal ill-formed part, in
// order.
template <class Keep, class Replace>
void substitute(std::string_view bytes, Keep keep, Replace replace) {
  size_t i = 0, bad;
  while (i < bytes.size()) {
    size_t n = sequence(bytes.substr(i), bad);
    if (n) {
      keep(bytes.substr(i, n));
      i += n;
    } else {
      replace();
      i += bad;
    }
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  substitute(
      bytes, [&](std::string_view kept) { out.append(kept); }, [&] { out.append(REPLACEMENT); });
  return out;
}

size_t lossy_utf8_size(std::string_view bytes) {
  if (valid_utf8(bytes)) return bytes.size();
  size_t size = 0;
  substitute(
      bytes, [&](std::string_view kept) { size += kept.size(); },
      [&] { size += REPLACEMENT.size(); });
  return size;
}

namespace {

// The length of the sequence that lead byte `c` begins (1 for ASCII and for bytes that begin
// none, which the check then refuses).
size_t sequence_length(unsigned char c) {
  return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// Whether `ch`, one whole character, is one of BLANKS. A whole character of UTF-8 is found in
// another text only where a character of that text begins.
bool blank(std::string_view ch) {
  return ch.size() == sequence_length(static_cast<unsigned char>(ch[0])) && valid_utf8(ch) &&
         BLANKS.find(ch) != std::string_view::npos;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty()) {
    std::string_view first = text.substr(0, sequence_length(static_cast<unsigned char>(text[0])));
    if (!blank(first)) break;
    text.remove_prefix(first.size());
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!blank(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool Utf8Check::feed(std::string_view piece) {
  if (!ok_) return false;
  if (pending_ > 0) {
    size_t need = sequence_length(static_cast<unsigned char>(held_[0]));
    size_t take = std::min(need - pending_, piece.size());
    piece.copy(held_ + pending_, take);
    pending_ += take;
    piece.remove_prefix(take);
    if (pending_ < need) return true;
    pending_ = 0;
    if (!valid_utf8(std::string_view(held_, need))) return ok_ = false;
  }
  // Hold back a sequence that the end of the piece cuts: its lead byte is among the last three.
  size_t cut = 0;
  for (size_t back = 1; back <= std::min<size_t>(3, piece.size()); ++back) {
    auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (c >= 0xC0 && sequence_length(c) > back) cut = back;
    break;
  }
  if (!valid_utf8(piece.substr(0, piece.size() - cut))) return ok_ = false;
  piece.substr(piece.size() - cut).copy(held_, cut);
  pending_ = cut;
  return true;
}

std::string isolated(std::string_view text) { return "\u2068" + std::string(text) + "\u2069"; }

}  // namespace common
