// A URL parser that follows the WHATWG URL Standard's state machine for the special schemes http
// and https: leading and trailing blanks and control characters trimmed, tabs and line breaks
// dropped, backslashes taken as slashes, the host percent-decoded, mapped to ASCII and
// lower-cased (numbers read as IPv4 addresses), dot segments resolved, the characters the
// standard names percent-encoded, the fragment cut.
#include "client/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/utf8.hpp"

namespace client {

namespace {

constexpr int END = -1;  // the end of the input, where the standard says EOF

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_slash(int c) { return c == '/' || c == '\\'; }  // special schemes take both

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[b >> 4];
  out += HEX[b & 15];
}

// Percent-encode sets: the C0 controls and everything above '~', and the listed characters.
constexpr std::string_view PATH_SET = " \"#<>?^`{}";
constexpr std::string_view SPECIAL_QUERY_SET = " \"#<>'";

bool in_set(unsigned char b, std::string_view set) {
  return b < 0x20 || b > 0x7E || set.find(static_cast<char>(b)) != std::string_view::npos;
}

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

bool equals_lower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// ---- IPv6 ----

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

struct Ipv4Number {
  bool ok = false;
  uint64_t value = 0;  // saturated far above any address, which is all the callers compare
};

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

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Removes leading and trailing C0 controls and spaces, and every tab and line break.
std::string preprocess(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return common::lossy_utf8(out);
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
};

}  // namespace

std::string Url::target() const {
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  if (path.empty()) out = "/";
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + target();
}

std::optional<Url> parse_url(std::string_view text, const Url* base) {
  const std::string input = preprocess(text);
  const auto n = static_cast<ptrdiff_t>(input.size());
  auto at = [&](ptrdiff_t i) {
    return i >= 0 && i < n ? static_cast<int>(static_cast<unsigned char>(input[i])) : END;
  };
  auto remaining_starts_with = [&](ptrdiff_t i, char c) { return at(i + 1) == c; };

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false;

  auto shorten_path = [&] {
    if (!url.path.empty()) url.path.pop_back();
  };

  for (ptrdiff_t i = 0;; ++i) {
    const int c = at(i);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --i;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          if (buffer != "http" && buffer != "https") return std::nullopt;
          url.scheme = buffer;
          buffer.clear();
          state = base && base->scheme == url.scheme ? State::special_relative_or_authority
                                                     : State::special_authority_slashes;
        } else {
          buffer.clear();
          state = State::no_scheme;
          i = -1;
        }
        break;

      case State::no_scheme:
        if (!base) return std::nullopt;
        state = State::relative;
        --i;
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(i, '/')) {
          state = State::special_authority_ignore_slashes;
          ++i;
        } else {
          state = State::relative;
          --i;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            return url;
          } else if (c != END) {
            url.query.reset();
            shorten_path();
            state = State::path;
            --i;
          }
        }
        break;

      case State::relative_slash:
        if (is_slash(c)) {
          state = State::special_authority_ignore_slashes;
        } else {
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --i;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(i, '/')) {
          ++i;
        } else {
          --i;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (!is_slash(c)) {
          state = State::authority;
          --i;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Userinfo: read past and dropped.
          at_sign_seen = true;
          buffer.clear();
        } else if (c == END || is_slash(c) || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          i -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if ((c == ':' && !inside_brackets) || c == END || is_slash(c) || c == '?' || c == '#') {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = *host;
          buffer.clear();
          if (c == ':') {
            state = State::port;
          } else {
            state = State::path_start;
            --i;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == END || is_slash(c) || c == '?' || c == '#') {
          if (!buffer.empty()) {
            size_t first = buffer.find_first_not_of('0');
            std::string digits = first == std::string::npos ? "0" : buffer.substr(first);
            if (digits.size() > 5 || std::stoi(digits) > 65535) return std::nullopt;
            int port = std::stoi(digits);
            if (port == default_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --i;
        } else {
          return std::nullopt;
        }
        break;

      case State::path_start:
        state = State::path;
        if (!is_slash(c)) --i;
        break;

      case State::path:
        if (c == END || is_slash(c) || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path();
            if (!is_slash(c)) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!is_slash(c)) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            return url;
          }
        } else if (in_set(static_cast<unsigned char>(c), PATH_SET)) {
          percent_encode_byte(buffer, static_cast<unsigned char>(c));
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::query:
        if (c == '#' || c == END) {
          for (unsigned char b : buffer) {
            if (in_set(b, SPECIAL_QUERY_SET)) {
              percent_encode_byte(*url.query, b);
            } else {
              *url.query += static_cast<char>(b);
            }
          }
          buffer.clear();
          return url;
        }
        buffer += static_cast<char>(c);
        break;
    }
    // At the end of the input unless a state stepped back to look at it again.
    if (c == END && i >= n) break;
  }
  return url;
}

}  // namespace client
