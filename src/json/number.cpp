// The parser's numbers: their syntax, integers as written when they fit, every other number
// converted once and correctly rounded, and the text that names a number found in a message.
#include <charconv>
#include <string>

#include "common/found_value.hpp"
#include "json/parser.hpp"

namespace json::detail {

namespace {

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

}  // namespace json::detail
