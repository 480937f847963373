/*
 * Supplies the origin and the escaped text from which request URLs are joined, and the message for
 * an error status.
 */
#include "client/site.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace client {

const std::string_view BUILTIN_SITE = VELMORIN_SITE_ORIGIN;

std::string site() {
  const char* value = std::getenv("VELMORIN_SITE");
  if (value && common::valid_utf8(value)) return value;
  return std::string(BUILTIN_SITE);
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: 0xD7 gives HEX[13] and HEX[7], so "%D7", where a negative char
  // would index before the table.
  for (unsigned char b : text) {
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

std::string status_text(long status) { return "האתר החזיר שגיאה " + std::to_string(status) + "."; }

}  // namespace client
