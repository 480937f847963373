// The record reader's engine: one set of functions that applies any record's table of fields
// (json/declare.hpp) to the input. Internal to `json`; the tables themselves are in records.cpp.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/declare.hpp"
#include "json/parser.hpp"

namespace json::detail {

bool read(Parser& p, int64_t& out);
bool read(Parser& p, std::string& out);
template <class T>
bool read(Parser& p, std::optional<T>& out);
template <class T>
bool read(Parser& p, std::vector<T>& out);
template <class T>
bool read(Parser& p, Each<T>& out);
template <Declared R>
bool read(Parser& p, R& out);

inline bool read(Parser& p, int64_t& out) {
  int c = p.skip_ws();
  if (c < 0) return p.fail_at_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return p.invalid_type("i64");
  Number n;
  if (!p.parse_number(&n)) return false;
  switch (n.kind) {
    case Number::unsigned_integer:
      if (n.u > static_cast<uint64_t>(INT64_MAX)) {
        return p.fail_taken("invalid value: " + Parser::describe(n) + ", expected i64", true);
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::signed_integer:
      out = n.i;
      return true;
    case Number::floating:
      break;
  }
  return p.fail_taken("invalid type: " + Parser::describe(n) + ", expected i64", true);
}

inline bool read(Parser& p, std::string& out) {
  int c = p.skip_ws();
  if (c < 0) return p.fail_at_peek("EOF while parsing a value");
  if (c != '"') return p.invalid_type("a string");
  p.take();
  std::string_view text;
  if (!p.parse_string(text)) return false;
  out.assign(text);
  return true;
}

template <class T>
bool read(Parser& p, std::optional<T>& out) {
  if (p.skip_ws() == 'n') {
    p.take();
    out.reset();
    return p.parse_ident("ull");
  }
  return read(p, out.emplace());
}

template <class T>
bool read(Parser& p, std::vector<T>& out) {
  int c = p.skip_ws();
  if (c < 0) return p.fail_at_peek("EOF while parsing a value");
  if (c != '[') return p.invalid_type("a sequence");
  out.clear();
  return p.parse_list([&] { return read(p, out.emplace_back()); });
}

// A list whose `take` was left unset fails at its '[': whoever reads the document forgot the list.
template <class T>
bool read(Parser& p, Each<T>& out) {
  int c = p.skip_ws();
  if (c < 0) return p.fail_at_peek("EOF while parsing a value");
  if (c != '[') return p.invalid_type("a sequence");
  if (!out.take) return p.fail_at_peek("no reader for a list of records");
  out.done = p.parse_list([&] {
    T element;
    if (!read(p, element)) return false;
    return out.take(std::move(element)) || p.stop();
  });
  return out.done;
}

template <Declared R>
constexpr size_t field_count = std::tuple_size_v<decltype(Declaration<R>::fields)>;

// "struct IndexRow".
template <Declared R>
std::string expected_text() {
  return "struct " + std::string(Declaration<R>::name);
}

// "struct IndexRow with 2 elements".
template <Declared R>
std::string length_text() {
  constexpr size_t n = field_count<R>;
  return expected_text<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Index of the field whose key is `key`, or -1.
template <Declared R>
int find_field(std::string_view key) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    int found = -1;
    (void)((std::get<I>(Declaration<R>::fields).key == key ? (found = I, true) : false) || ...);
    return found;
  }
  (std::make_index_sequence<field_count<R>>{});
}

template <Declared R, size_t I>
bool required() {
  constexpr auto f = std::get<I>(Declaration<R>::fields);
  using Member = std::remove_reference_t<decltype(std::declval<R&>().*f.member)>;
  return !is_optional<Member> && !f.defaulted;
}

// Reads the value of field `index`, which this object has shown `seen` (one bit a field) before.
// A repeated key fails before its value is read, at the point the parser has reached after the
// key and the white space behind it; the stream reader has looked at the byte after them.
template <Declared R>
bool read_member(Parser& p, R& out, int index, uint32_t& seen) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
      constexpr auto f = std::get<J>(Declaration<R>::fields);
      if (seen & (1u << J)) {
        p.skip_ws();
        return p.fail_taken("duplicate field `" + std::string(f.key) + "`", true);
      }
      seen |= 1u << J;
      return p.parse_colon() && read(p, out.*f.member);
    };
    (void)((index == static_cast<int>(I) &&
            (ok = one(std::integral_constant<size_t, I>{}), true)) ||
           ...);
    return ok;
  }
  (std::make_index_sequence<field_count<R>>{});
}

// Object form, at the peeked '{': members in any order, undeclared keys skipped whatever their
// value, a declared key at most once; after the closing brace the first absent required field,
// in declared order, is the missing one.
template <Declared R>
bool read_object(Parser& p, R& out) {
  static_assert(field_count<R> <= 32);
  uint32_t seen = 0;
  bool read = p.parse_object([&](std::string_view key) {
    int index = find_field<R>(key);
    return index < 0 ? p.parse_colon() && p.skip_value() : read_member(p, out, index, seen);
  });
  if (!read) return false;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    (void)((!(seen & (1u << I)) && required<R, I>() &&
            (ok = p.fail_taken("missing field `" +
                               std::string(std::get<I>(Declaration<R>::fields).key) + "`"),
             true)) ||
           ...);
    return ok;
  }
  (std::make_index_sequence<field_count<R>>{});
}

// Array form, after the '[': the fields' values in declared order. When the array ends early,
// defaulted fields take their defaults and the first other field fails with the length error,
// reported after the closing bracket; after the last field the array must close.
template <Declared R>
bool read_array(Parser& p, R& out) {
  bool first = true;
  bool ended = false;
  bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
      constexpr auto f = std::get<J>(Declaration<R>::fields);
      if (!ended) {
        auto next = p.next_element(first);
        if (next == Parser::Next::failed) return false;
        ended = next == Parser::Next::end;
      }
      if (!ended) return read(p, out.*f.member);
      if (f.defaulted) return true;
      p.take();
      return p.fail_taken("invalid length " + std::to_string(J) + ", expected " + length_text<R>());
    };
    return (one(std::integral_constant<size_t, I>{}) && ...);
  }
  (std::make_index_sequence<field_count<R>>{});
  if (!ok) return false;
  if (ended) {
    p.take();
    return true;
  }
  int c = p.skip_ws();
  if (c == ']') {
    p.take();
    return true;
  }
  if (c < 0) return p.fail_at_peek("EOF while parsing a list");
  if (c == ',') {
    p.take();
    if (p.skip_ws() == ']') return p.fail_at_peek("trailing comma");
  }
  return p.fail_at_peek("trailing characters");
}

template <Declared R>
bool read(Parser& p, R& out) {
  int c = p.skip_ws();
  if (c < 0) return p.fail_at_peek("EOF while parsing a value");
  if (c == '{') return read_object(p, out);
  if (c != '[') return p.invalid_type(expected_text<R>());
  if (!p.enter()) return false;
  p.take();
  if (!read_array(p, out)) return false;
  p.leave();
  return true;
}

// One whole document: the value, then only white space. A failure of a byte source before the
// value's first byte or after its last carries no position.
template <class T>
bool read_document(Parser& p, T& out) {
  p.skip_ws();
  if (p.failed()) return false;
  p.set_in_value(true);
  bool ok = read(p, out);
  p.set_in_value(false);
  return ok && p.end();
}

}  // namespace json::detail
