#include "json/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/found_value.hpp"
#include "common/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::detail {

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
constexpr int MAX_DEPTH = 127;

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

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

// Number of line feeds in [p, end).
uint64_t count_newlines(const char* p, const char* end) {
  uint64_t count = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    count += static_cast<uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, newline)))));
  }
#endif
  for (; p != end; ++p) count += *p == '\n';
  return count;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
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

void append_decimal(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The decimal exponent of the leading digit of `mantissa` (digits with an optional point) times
// ten to `exponent`; positive means the value is at least 10. The mantissa has a non-zero digit.
long magnitude(std::string_view mantissa, long exponent) {
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_of("123456789");
  long lead = first < point ? static_cast<long>(point - first) - 1
                            : static_cast<long>(point) - static_cast<long>(first);
  return lead + exponent;
}

}  // namespace

Parser::Parser(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

Parser::Parser(common::ByteSource& source)
    : source_(&source), stream_rules_(true), buffer_(std::make_unique<char[]>(BUFFER_SIZE)) {
  begin_ = p_ = end_ = buffer_.get();
}

Parser::Parser(common::ByteSource& source, AsText)
    : source_(&source), buffer_(std::make_unique<char[]>(BUFFER_SIZE)) {
  begin_ = p_ = end_ = buffer_.get();
}

const char* Parser::skip_blanks(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, newline)),
                                 _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, cr)));
    auto other = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xFFFF;
    if (other) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

bool Parser::refill() {
  if (!source_ || eof_) return false;
  // Everything in the window has been taken: count its line feeds, then drop it.
  size_t size = static_cast<size_t>(end_ - begin_);
  if (size) {
    lines_before_ += count_newlines(begin_, end_);
    if (const void* last = memrchr(begin_, '\n', size)) {
      line_start_before_ =
          offset_before_ + static_cast<uint64_t>(static_cast<const char*>(last) - begin_) + 1;
    }
    offset_before_ += size;
  }
  begin_ = p_ = end_ = buffer_.get();
  auto got = source_->read(buffer_.get(), BUFFER_SIZE);
  if (!got) {
    eof_ = true;
    if (!failed_) {
      failed_ = true;
      error_.source_failed = true;
      error_.message = got.error();
      if (in_value_) {
        uint64_t line, column;
        locate(p_, line, column);
        error_.message += " at line " + std::to_string(line) + " column " + std::to_string(column);
      }
    }
    return false;
  }
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  end_ = begin_ + *got;
  return true;
}

void Parser::locate(const char* at, uint64_t& line, uint64_t& column) const {
  line = lines_before_ + 1 + count_newlines(begin_, at);
  if (const void* last = memrchr(begin_, '\n', static_cast<size_t>(at - begin_))) {
    column = static_cast<uint64_t>(at - static_cast<const char*>(last)) - 1;
  } else {
    column = offset_before_ + static_cast<uint64_t>(at - begin_) - line_start_before_;
  }
}

bool Parser::record(std::string_view message, const char* at) {
  uint64_t line, column;
  locate(at, line, column);
  return record(message, line, column);
}

bool Parser::record(std::string_view message, uint64_t line, uint64_t column) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::string(message) + " at line " + std::to_string(line) + " column " +
                   std::to_string(column);
  return false;
}

bool Parser::fail_at_peek(std::string_view message) {
  return record(message, p_ != end_ ? p_ + 1 : p_);
}

bool Parser::fail_taken(std::string_view message, bool looked) {
  // Only the stream reader counts the looked-at byte it has taken out of its source.
  return record(message, looked && stream_rules_ && p_ != end_ ? p_ + 1 : p_);
}

bool Parser::stop() {
  if (!failed_) {
    failed_ = true;
    error_.message = "stopped";
  }
  return false;
}

bool Parser::enter() {
  if (depth_ >= MAX_DEPTH) return fail_at_peek("recursion limit exceeded");
  ++depth_;
  return true;
}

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
  append_utf8(out, cp);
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

bool Parser::parse_ident(std::string_view rest) {
  for (char want : rest) {
    int c = next();
    if (c < 0) return fail_taken("EOF while parsing a value");
    if (c != static_cast<unsigned char>(want)) return fail_taken("expected ident");
  }
  return true;
}

bool Parser::parse_colon() {
  int c = skip_ws();
  if (c == ':') {
    take();
    return true;
  }
  return fail_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Parser::parse_number(Number* out) {
  bool negative = false;
  if (peek() == '-') {
    take();
    negative = true;
  }
  int c = next();
  if (c < 0) return fail_taken("EOF while parsing a value");
  uint64_t significand = 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    for (int d; is_digit(d = peek());) {
      auto digit = static_cast<uint64_t>(d - '0');
      if (significand > (UINT64_MAX - digit) / 10) {
        return parse_fraction_and_exponent(out, negative, significand);
      }
      take();
      significand = significand * 10 + digit;
    }
  } else {
    return fail_taken("invalid number");
  }
  int d = peek();
  if (d == '.' || d == 'e' || d == 'E')
    return parse_fraction_and_exponent(out, negative, significand);
  if (!out) return true;
  if (!negative) {
    out->kind = Number::unsigned_integer;
    out->u = significand;
  } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
    // -0, and negative integers below the signed 64-bit range, are floating point.
    out->kind = Number::floating;
    out->f = -static_cast<double>(significand);
  } else {
    out->kind = Number::signed_integer;
    out->i = static_cast<int64_t>(0 - significand);
  }
  return true;
}

// The rest of a number that is not a plain integer: more integer digits (beyond 2^64), a
// fraction, an exponent. The digits are collected and converted once, correctly rounded.
bool Parser::parse_fraction_and_exponent(Number* out, bool negative, uint64_t significand) {
  number_.clear();
  append_decimal(number_, significand);
  int d;
  while (is_digit(d = peek())) {
    number_ += static_cast<char>(d);
    take();
  }
  if (d == '.') {
    take();
    number_ += '.';
    bool any = false;
    while (is_digit(d = peek())) {
      number_ += static_cast<char>(d);
      take();
      any = true;
    }
    if (!any) return fail_at_peek(d < 0 ? "EOF while parsing a value" : "invalid number");
  }
  long exponent = 0;
  bool zero = false;  // an exponent too negative to write: the value is zero
  if (d == 'e' || d == 'E') {
    take();
    bool minus = false;
    d = peek();
    if (d == '+' || d == '-') {
      take();
      minus = d == '-';
    }
    int c = next();
    if (c < 0) return fail_taken("EOF while parsing a value");
    if (!is_digit(c)) return fail_taken("invalid number");
    int32_t e = c - '0';
    while (is_digit(d = peek())) {
      take();
      if (e > (INT32_MAX - (d - '0')) / 10) {
        // The exponent does not fit 32 bits: any non-zero value is out of range or zero.
        bool nonzero = number_.find_first_of("123456789") != std::string::npos;
        if (out && nonzero && !minus) return fail_taken("number out of range");
        while (is_digit(peek())) take();
        zero = true;
        break;
      }
      e = e * 10 + (d - '0');
    }
    exponent = minus ? -e : e;
  }
  if (!out) return true;
  double value = 0;
  if (!zero) {
    size_t mantissa = number_.size();
    number_ += 'e';
    append_decimal(number_, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
    if (exponent < 0) number_.insert(mantissa + 1, 1, '-');
    auto r = std::from_chars(number_.data(), number_.data() + number_.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude(std::string_view(number_).substr(0, mantissa), exponent) > 0) {
        return fail_taken("number out of range", true);
      }
      value = 0;  // below the smallest subnormal
    }
  }
  out->kind = Number::floating;
  out->f = negative ? -value : value;
  return true;
}

std::string Parser::describe(const Number& n) {
  switch (n.kind) {
    case Number::unsigned_integer:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::signed_integer:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::floating:
      break;
  }
  return "floating point `" + common::positional(n.f) + "`";
}

bool Parser::invalid_type(std::string_view expected) {
  std::string found;
  bool looked = false;
  switch (int c = peek()) {
    case 'n':
    case 't':
    case 'f':
      if (!parse_literal(c)) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      take();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = "string " + common::quoted(s);
      break;
    }
    case '[':
      found = "sequence";
      looked = true;
      break;
    case '{':
      found = "map";
      looked = true;
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_at_peek("expected value");
      Number n;
      if (!parse_number(&n)) return false;
      found = describe(n);
      looked = true;
    }
  }
  return fail_taken("invalid type: " + found + ", expected " + std::string(expected), looked);
}

Parser::Next Parser::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return Next::end;
  if (c < 0) return fail_at_peek("EOF while parsing a list"), Next::failed;
  if (first) {
    first = false;
    return Next::item;
  }
  if (c != ',') return fail_at_peek("expected `,` or `]`"), Next::failed;
  take();
  c = skip_ws();
  if (c == ']') return fail_at_peek("trailing comma"), Next::failed;
  if (c < 0) return fail_at_peek("EOF while parsing a value"), Next::failed;
  return Next::item;
}

Parser::Next Parser::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return Next::end;
  if (c < 0) return fail_at_peek("EOF while parsing an object"), Next::failed;
  if (!first) {
    if (c != ',') return fail_at_peek("expected `,` or `}`"), Next::failed;
    take();
    c = skip_ws();
  }
  first = false;
  if (c != '"') {
    fail_at_peek(c < 0      ? "EOF while parsing a value"
                 : c == '}' ? "trailing comma"
                            : "key must be a string");
    return Next::failed;
  }
  take();
  return Next::item;
}

bool Parser::skip_value() {
  skip_stack_.clear();
  for (;;) {
    // A value is due.
    bool first = false;
    switch (int c = skip_ws()) {
      case -1:
        return fail_at_peek("EOF while parsing a value");
      case 'n':
      case 't':
      case 'f':
        if (!parse_literal(c)) return false;
        break;
      case '"':
        take();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        take();
        skip_stack_.push_back(static_cast<char>(c));
        first = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return fail_at_peek("expected value");
        if (!parse_number(nullptr)) return false;
    }
    // Move on to the next value that is due, closing the containers that end before it.
    for (;;) {
      if (skip_stack_.empty()) return true;
      bool list = skip_stack_.back() == '[';
      Next next = list ? next_element(first) : next_key(first);
      if (next == Next::failed) return false;
      if (next == Next::end) {
        take();
        skip_stack_.pop_back();
        first = false;
        continue;
      }
      if (!list && !(skip_string() && parse_colon())) return false;
      break;
    }
  }
}

bool Parser::end() {
  if (skip_ws() >= 0) return fail_at_peek("trailing characters");
  return !failed_;
}

}  // namespace json::detail
