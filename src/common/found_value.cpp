#include "common/found_value.hpp"

#include <charconv>
#include <cstdint>

#include "common/utf8.hpp"

namespace common {

// The double `v` in the shortest digits that read back as `v`, written out positionally (never
// with an exponent) and always with a point: 1e300 is a 1, 300 zeros and ".0"; -0 is "-0.0".
std::string positional(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exponent);
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  long point = exponent + 1;  // digits before the decimal point
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

namespace {

constexpr uint32_t ILL_FORMED = 0xFFFFFFFF;

// The code point that starts at `s[i]` and the length of its UTF-8 form; ILL_FORMED, one byte
// long, for a byte that begins no well-formed sequence.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  return common::decode_utf8(s, i, len).value_or(ILL_FORMED);
}

}  // namespace

// `s` in double quotes with the quote, the backslash and control characters escaped the way the
// reader's messages show a found string: \" \\ \t \r \n \0, other controls (C0, DEL and C1) as
// \u{1b}. Every other character is copied whole, whatever its bytes, and so is a byte that
// begins no UTF-8 sequence.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    uint32_t cp = decode(s, i, len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char hex[8];
          auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
  }
  out += '"';
  return out;
}

std::string found_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + positional(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + common::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace common
