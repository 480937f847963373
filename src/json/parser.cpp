/*
 * Walks a pointer over a window of bytes, either the whole text at once or one buffer load at a
 * time, and builds the steps for containers, literals and skipped values on it. When a window is
 * used up, refill adds its line feeds and length to running totals before loading the next, so
 * locate can turn a point in the current window into a line and column. The first failure is
 * latched and later ones leave it alone, so callers simply return false up the chain. next_element
 * and next_key only peek at a closing bracket; the caller must take it.
 */
#include "json/parser.hpp"

#include <algorithm>
#include <cstring>

#include "common/found_value.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::detail {

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
constexpr int MAX_DEPTH = 127;

// Number of line feeds in [p, end).
uint64_t count_newlines(const char* p, const char* end) {
  uint64_t count = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The mask has one bit for each byte equal to a line feed, so its population count is the
    // number in these 16 bytes.
    count += static_cast<uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, newline)))));
  }
#endif
  for (; p != end; ++p) count += *p == '\n';
  return count;
}

}  // namespace

Parser::Parser(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

Parser::Parser(common::ByteSource& source)
    : source_(&source), stream_rules_(true), buffer_(std::make_unique<char[]>(BUFFER_SIZE)) {
  // An empty window makes the first peek call refill, so nothing is read from the source before
  // parsing starts.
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
    // The inverted mask also sets the bits above the 16 bytes, so they are cut off; the lowest bit
    // left is the first non-blank byte. Zero must not reach __builtin_ctz, whose result is then
    // undefined.
    auto other = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xFFFF;
    if (other) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

bool Parser::refill() {
  // A text parser has no source, so the end of its window is the end of input. Once eof_ is set
  // the source is not read again.
  if (!source_ || eof_) return false;
  // Everything in the window has been taken: count its line feeds, then drop it.
  size_t size = static_cast<size_t>(end_ - begin_);
  if (size) {
    lines_before_ += count_newlines(begin_, end_);
    if (const void* last = memrchr(begin_, '\n', size)) {
      // With a 64-byte window at offset 100 and its last line feed at index 9, the line starts at
      // 110 and the next window at 164. A point 6 bytes into that window then has column 164 + 6 -
      // 110 = 60.
      line_start_before_ =
          offset_before_ + static_cast<uint64_t>(static_cast<const char*>(last) - begin_) + 1;
    }
    offset_before_ += size;
  }
  // The totals must be updated before this, because the read overwrites the bytes they are counted
  // from.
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
  // After a source failure peek gives -1 and callers report an EOF message; this check keeps the
  // source's own message instead.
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

bool Parser::parse_ident(std::string_view rest) {
  for (char want : rest) {
    int c = next();
    if (c < 0) return fail_taken("EOF while parsing a value");
    // The wrong byte has already been taken, so the reported point lies just after it.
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
      // The end of input, -1, also lands here and gives "expected value"; callers wanting an EOF
      // message test for it first.
      if (c != '-' && !is_digit(c)) return fail_at_peek("expected value");
      Number n;
      if (!parse_number(&n)) return false;
      found = describe(n);
      // A number ends only when the byte after it has been examined, unlike a literal or string,
      // which ends at its own last byte.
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
  // Shared by the first key and those after a comma, so "{,", which has no key before the comma,
  // gets "key must be a string".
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
        // The closed container was itself a value of its parent. In [{"a":2},3], popping the '{'
        // leaves '[' on top, and the next element must start with a comma.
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
  // skip_ws gives -1 for a source failure as well as for a real end, and only failed_ tells them
  // apart.
  return !failed_;
}

}  // namespace json::detail
