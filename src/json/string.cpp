// The parser's strings: the plain run found sixteen bytes at a time, the escapes resolved to
// UTF-8, the stream reader's UTF-8 check, and the skipping of a string whose value is not kept.
#include <array>
#include <string>

#include "common/utf8.hpp"
#include "json/parser.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::detail {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr auto STRING_SPECIAL = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The first byte in [p, end) that ends a string's plain run, or end.
const char* scan_string(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !STRING_SPECIAL[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The four digits of a \u escape; the first byte that is no hexadecimal digit is an invalid
// escape. The text reader, which sees the whole input, first takes an escape whose four bytes
// would run past its end as cut short by it ("EOF while parsing a string" at the end); the
// stream reader, a byte at a time, stops at that byte, where its input has not ended.
bool Parser::parse_hex(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = next();
    if (c < 0) return fail_taken("EOF while parsing a string");
    int v = hex_value(c);
    if (v < 0) {
      if (stream_rules_) return fail_taken("invalid escape");
      uint64_t line, column;
      locate(p_, line, column);
      for (int rest = i + 1; rest < 4; ++rest) {
        if (next() < 0) return fail_taken("EOF while parsing a string");
      }
      return record("invalid escape", line, column);
    }
    value = value << 4 | static_cast<uint32_t>(v);
  }
  return true;
}

bool Parser::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case -1:
      return fail_taken("EOF while parsing a string");
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_taken("invalid escape");
  }
  uint32_t cp;
  if (!parse_hex(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (char want : {'\\', 'u'}) {
      c = next();
      if (c < 0) return fail_taken("EOF while parsing a string");
      if (c != want) return fail_taken("unexpected end of hex escape");
    }
    uint32_t low;
    if (!parse_hex(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  common::append_utf8(out, cp);
  return true;
}

bool Parser::parse_string(std::string_view& out) {
  const char* start = p_;
  const char* q = scan_string(p_, end_);
  if (q != end_ && *q == '"') {
    // The common case: no escape, all in the window; the text is viewed where it stands.
    p_ = q + 1;
    out = std::string_view(start, static_cast<size_t>(q - start));
  } else {
    scratch_.assign(start, q);
    p_ = q;
    for (;;) {
      if (p_ == end_) {
        if (!refill()) return fail_taken("EOF while parsing a string");
        continue;
      }
      q = scan_string(p_, end_);
      scratch_.append(p_, q);
      p_ = q;
      if (p_ == end_) continue;
      char c = *p_++;
      if (c == '"') break;
      if (c == '\\') {
        if (!parse_escape(scratch_)) return false;
        continue;
      }
      return fail_taken("control character (\\u0000-\\u001F) found while parsing a string");
    }
    out = scratch_;
  }
  if (stream_rules_ && !common::valid_utf8(out)) return fail_taken("invalid unicode code point");
  return true;
}

bool Parser::skip_string() {
  for (;;) {
    if (p_ == end_ && !refill()) return fail_taken("EOF while parsing a string");
    p_ = scan_string(p_, end_);
    if (p_ == end_) continue;
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') {
      return fail_taken("control character (\\u0000-\\u001F) found while parsing a string");
    }
    switch (next()) {
      case -1:
        return fail_taken("EOF while parsing a string");
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        uint32_t cp;
        if (!parse_hex(cp)) return false;
        break;
      }
      default:
        return fail_taken("invalid escape");
    }
  }
}

}  // namespace json::detail
