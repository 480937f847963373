// Serving the embedded page: request path to asset key, decompression, MIME type and the
// content-security policy sent with HTML. No GTK here, so it runs in tests without a display.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

// One response of the application's scheme.
struct Served {
  std::string key;                 // the asset that answered, after the fallbacks
  std::string body;                // decompressed bytes
  std::string_view mime;           // e.g. "text/html"
  std::optional<std::string> csp;  // present on ".html" responses only
};

// The asset key a request path asks for: percent-decoded (ill-formed UTF-8 becomes U+FFFD), the
// empty path read as "index.html", one leading "/" dropped and one "/" put in front.
std::string asset_key(std::string_view request_path);

// The asset for `key`, else for key + ".html", key + "/index.html", and last "/index.html"; null
// only when none of those exists.
const Asset* find_asset(const AssetTable& table, std::string_view key);

// The bytes of a brotli stream; the decoder's error name when the stream is damaged or truncated.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data);

// MIME type by the key's extension, compared without case; "application/octet-stream" otherwise.
std::string_view mime_type(std::string_view key);

// The policy sent with a page: `configured` with a "script-src" directive that holds 'self' and
// the table's script hash (created when missing). Directives keep their configured order and are
// joined by "; ".
std::string page_csp(std::string_view configured, const AssetTable& table);

// Answers one request of the application's scheme.
std::expected<Served, std::string> serve(const Context& context, std::string_view request_path);

}  // namespace shell
