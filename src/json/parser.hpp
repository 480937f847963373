// The JSON syntax engine under the record reader and the any-JSON reader: one parser over either
// a text in memory or a byte source, with the reader's messages and positions (parser.cpp: input,
// positions, failures and containers; string.cpp: strings; number.cpp: numbers). Internal to
// `json`; the public interface is reader.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "json/reader.hpp"

namespace json::detail {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A number as the reader found it: integers as written when they fit, everything else a double.
struct Number {
  enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
  uint64_t u = 0;  // unsigned_integer
  int64_t i = 0;   // signed_integer (always negative)
  double f = 0;    // floating
};

// Pull parser over one document. Bytes are "taken" when the parser moves past them and "looked
// at" when it has examined the next byte without taking it; the stream reader's positions count
// a looked-at byte, the text reader's do not.
//
// Every parsing function returns false once the reading has failed; the first failure is kept
// (a source failure included) and later ones are ignored. One thread at a time.
class Parser {
 public:
  // Reads `text`, which must stay alive for the parser's life.
  explicit Parser(std::string_view text);
  // Reads `source` through a buffer of its own; `source` must outlive the parser.
  explicit Parser(common::ByteSource& source);
  // Reads `source` as the text reader reads a text: its positions, and no UTF-8 check of the
  // strings (the source vouches for the whole input, as the pack's inflated text does).
  struct AsText {};
  Parser(common::ByteSource& source, AsText);

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next byte (0..255) without taking it, or -1 at the end of the input or after a failure
  // of the source.
  int peek() {
    if (p_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  // Takes the byte that peek() just gave.
  void take() { ++p_; }
  // Takes and gives the next byte, or -1 at the end.
  int next() {
    int c = peek();
    if (c >= 0) ++p_;
    return c;
  }
  // Takes white space (space, tab, line feed, carriage return) and gives peek().
  int skip_ws() {
    for (;;) {
      if (p_ != end_) {
        char c = *p_;
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        p_ = skip_blanks(p_ + 1, end_);
        if (p_ != end_) return static_cast<unsigned char>(*p_);
      }
      if (!refill()) return -1;
    }
  }

  // --- Failures. Each records `message` at its point (unless a failure is already recorded) and
  // gives false.
  // A syntax error at the byte just peeked: the point is just after that byte, or the end of the
  // input when there is none.
  bool fail_at_peek(std::string_view message);
  // An error about what was just taken: the point is just after the last byte taken. With
  // `looked`, the parser has looked at the byte after it, which the stream reader counts.
  bool fail_taken(std::string_view message, bool looked = false);
  // Ends the reading at the request of the one it reads for (the message is "stopped").
  bool stop();
  bool failed() const { return failed_; }
  // The failure, with its position. Only after a failure.
  ReadError error() const { return error_; }

  // Marks the span in which a source failure gets a position: from the document value's first
  // byte to its last.
  void set_in_value(bool in) { in_value_ = in; }

  // --- Values.
  // At a peeked '[' or '{': counts one more open container; the 128th fails.
  bool enter();
  void leave() { --depth_; }
  // After the opening quote: takes the rest of the string and resolves its escapes. `out` views
  // the text until the next call on the parser. The stream reader checks that it is UTF-8.
  bool parse_string(std::string_view& out);
  // At a peeked '-' or digit: takes the number. Without `out` only its syntax is checked.
  bool parse_number(Number* out);
  // Takes the rest of a literal whose first byte was taken ("ull" of null).
  bool parse_ident(std::string_view rest);
  // At a peeked 'n', 't' or 'f': takes the literal null, true or false.
  bool parse_literal(int c) {
    take();
    return parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
  }
  // Inside a list whose '[' was taken: whether another element follows (white space and its
  // comma taken) or the list ends (its ']' peeked, not taken). `first` is true before the first.
  enum class Next { item, end, failed };
  Next next_element(bool& first);
  // Inside an object whose '{' was taken: whether another member follows (its comma and the
  // key's opening quote taken) or the object ends (its '}' peeked, not taken).
  Next next_key(bool& first);
  // At a peeked '[': counts the list against the nesting limit and reads its elements, each with
  // `element()`, up to and including the closing bracket.
  template <class Element>
  bool parse_list(Element element) {
    if (!enter()) return false;
    take();
    for (bool first = true;;) {
      Next next = next_element(first);
      if (next == Next::failed) return false;
      if (next == Next::end) break;
      if (!element()) return false;
    }
    take();
    leave();
    return true;
  }
  // At a peeked '{': counts the object against the nesting limit and reads its members up to and
  // including the closing brace: each key, then `member(key)` reads the colon and the value (the
  // key's view lasts only until the parser moves on).
  template <class Member>
  bool parse_object(Member member) {
    if (!enter()) return false;
    take();
    for (bool first = true;;) {
      Next next = next_key(first);
      if (next == Next::failed) return false;
      if (next == Next::end) break;
      std::string_view key;
      if (!parse_string(key) || !member(key)) return false;
    }
    take();
    leave();
    return true;
  }
  // After a key: white space, then the colon.
  bool parse_colon();
  // Takes one value of any kind, checking its syntax only: strings need not be UTF-8 nor pair
  // their surrogate escapes, and containers are not counted against the nesting limit. Works
  // with a heap stack of its own, so no depth of nesting can exhaust the thread's stack.
  bool skip_value();
  // At a peeked value of the wrong kind: takes it as far as needed to name it (null, a boolean,
  // a number, a string; not a container) and fails with "invalid type: {found}, expected
  // {expected}".
  bool invalid_type(std::string_view expected);
  // After the document's value: only white space may follow.
  bool end();

  // "integer `5`", "floating point `1.0`".
  static std::string describe(const Number& n);

 private:
  bool refill();
  // The first byte in [p, end) that is not white space, or end.
  static const char* skip_blanks(const char* p, const char* end);
  bool parse_escape(std::string& out);
  bool parse_hex(uint32_t& value);
  bool skip_string();
  bool parse_fraction_and_exponent(Number* out, bool negative, uint64_t significand);
  bool record(std::string_view message, const char* at);
  bool record(std::string_view message, uint64_t line, uint64_t column);
  // Line and column of the point `at` inside the current window.
  void locate(const char* at, uint64_t& line, uint64_t& column) const;

  // The window of input: [begin_, end_), p_ the next byte to take.
  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;

  // Stream input only.
  common::ByteSource* source_ = nullptr;
  bool stream_rules_ = false;  // the stream reader's positions and UTF-8 check
  std::unique_ptr<char[]> buffer_;
  bool eof_ = false;
  uint64_t lines_before_ = 0;       // line feeds before begin_
  uint64_t line_start_before_ = 0;  // offset just after the last of them
  uint64_t offset_before_ = 0;      // offset of begin_ from the start of the input

  int depth_ = 0;
  bool in_value_ = false;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;           // a string with escapes, or one that crossed windows
  std::string number_;            // the digits of a number that is not a plain integer
  std::vector<char> skip_stack_;  // open containers of the value being skipped
};

}  // namespace json::detail
