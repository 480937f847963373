// UTF-8 checks shared by the readers and the writers of texts that leave the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

namespace detail {
// decode_utf8 for a sequence of three or four bytes, or bytes of none.
std::optional<char32_t> decode_long_utf8(std::string_view s, size_t i, size_t& length);
}  // namespace detail

// The code point of the well-formed UTF-8 sequence that starts at `s[i]` (i < s.size()), with the
// sequence's length in `length`; none, with `length` 1, when the byte there begins no well-formed
// sequence. ASCII and two-byte sequences (Hebrew among them) are decoded inline, in the caller's
// loop.
inline std::optional<char32_t> decode_utf8(std::string_view s, size_t i, size_t& length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (byte(i + 1) & 0xC0) == 0x80) {
    length = 2;
    return (char32_t{c} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
  }
  return detail::decode_long_utf8(s, i, length);
}

// Checks that a text arriving in pieces is well-formed UTF-8, a sequence cut by the end of one
// piece being completed by the next. One thread at a time.
class Utf8Check {
 public:
  // False once the text so far is not UTF-8.
  bool feed(std::string_view piece);
  // At the end of the text: false when it is not UTF-8, a sequence left incomplete included.
  bool finish() const { return ok_ && pending_ == 0; }

 private:
  bool ok_ = true;
  char held_[4] = {};  // the start of a sequence that the last piece cut
  size_t pending_ = 0;
};

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the usual
// "substitution of maximal subparts"; well-formed input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// The length of lossy_utf8(bytes), without making it.
size_t lossy_utf8_size(std::string_view bytes);

// The white space that a name loses at its ends wherever it is stored or compared, in UTF-8, one
// character after another: the characters that JavaScript's trim() takes off (its white space and
// line ends), so that the page and the back end trim alike. Also the set for SQL's trim(X, Y).
inline constexpr std::string_view BLANKS =
    "\t\n\v\f\r \u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000\ufeff";

// Appends code point `cp` (at most U+10FFFF, no surrogate) to `out` in UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `text` without the characters of BLANKS at either end. Bytes that are not UTF-8 end the trim.
std::string_view trim_blanks(std::string_view text);

// `text` (a library's or the system's message) kept apart inside a Hebrew line: between U+2068
// FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE it reads in the direction of its own
// first letter, and the line around it keeps its order, the Hebrew first.
std::string isolated(std::string_view text);

}  // namespace common
