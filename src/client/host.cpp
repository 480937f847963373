// Hosts: IPv6 addresses in brackets, IPv4 addresses in any of the forms browsers read (decimal,
// octal, hexadecimal, one to four parts), and domains, international ones through libidn2's
// IDNA processing (UTS #46, non-transitional).
#include "client/host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/ascii.hpp"
#include "common/utf8.hpp"

namespace client {

namespace {

using namespace ascii;

// Decodes every "%XY" with two hex digits; a '%' without them stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- IPv6 ----

// The eight pieces of the IPv6 address between the brackets: hex pieces, one "::" for a run
// of zeros, and a dotted IPv4 address as the last two pieces. None when it is no address.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : END; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != END) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != END) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == END) return std::nullopt;
    } else if (at(p) != END) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The address in brackets, its pieces in lower-case hex without leading zeros.
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ----

// One part of an IPv4 address as read, or not a number (ok false).
struct Ipv4Number {
  bool ok = false;
  uint64_t value = 0;  // saturated far above any address, which is all the callers compare
};

// Reads one part: "0x" starts a hexadecimal number, "0" an octal one, else decimal; an empty
// hexadecimal part ("0x") is zero.
Ipv4Number parse_ipv4_number(std::string_view in) {
  if (in.empty()) return {};
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  Ipv4Number n{true, 0};
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return {};
    }
    n.value = std::min<uint64_t>(n.value * static_cast<uint64_t>(radix) + digit, 1ULL << 40);
  }
  return n;
}

// The parts between the dots, empty ones included.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? in.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the last part (ignoring one trailing dot) is a number, which makes the whole host an
// IPv4 address: "a.1" must then parse as one, and fails.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).ok;
}

// The dotted form of an IPv4 address written in one to four parts, the last filling the bytes
// left ("127.1" is 127.0.0.1). None when a part is not a number or a value does not fit.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n.ok) return std::nullopt;
    numbers.push_back(n.value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// ---- Domains ----

// Forbidden domain code points: controls, space, DEL and these.
bool forbidden_domain_byte(unsigned char b) {
  return b <= 0x20 || b == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

// Whether a label starts with the ACE prefix "xn--": such an ASCII name is punycode and goes
// through IDNA to be checked.
bool has_ace_label(std::string_view domain) {
  for (size_t i = 0; i + 4 <= domain.size(); ++i) {
    if ((i == 0 || domain[i - 1] == '.') && equals_lower(domain.substr(i, 4), "xn--")) return true;
  }
  return false;
}

// Domain to ASCII: plain ASCII names are lower-cased; international names (and ASCII names with
// punycode labels, which must be checked) go through IDNA processing. A host holding a forbidden
// code point fails.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // IDNA (UTS #46, without its STD3 rules) changes no ASCII character but the capitals, so a
  // forbidden code point in the name fails the check after IDNA whatever IDNA does; checking
  // first matters because libidn2 reads NUL-terminated text: a NUL inside the name (from %00)
  // would end it there, and the part before it would pass as the whole host.
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  bool ascii = true;
  for (unsigned char b : domain) ascii = ascii && b < 0x80;
  std::string result;
  if (ascii && !has_ace_label(domain)) {
    result = domain;
    for (char& c : result) c = lower(c);
  } else {
    if (!common::valid_utf8(domain)) return std::nullopt;
    char* out = nullptr;
    // Holds no NUL (checked above), so c_str() hands libidn2 the whole name.
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) {
      return std::nullopt;
    }
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    result = out;
    for (char& c : result) c = lower(c);
  }
  if (result.empty()) return std::nullopt;
  for (unsigned char b : result) {
    if (forbidden_domain_byte(b)) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace client
