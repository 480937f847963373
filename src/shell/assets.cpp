/*
 * Turns a request path into a response from the embedded, brotli-compressed asset table. `serve`
 * runs the steps in order: the path becomes a key, the key is looked up with fallbacks, the body
 * is decompressed, and the MIME type and policy are derived from the asset that was found, not
 * from the path asked for. The functions keep no state between calls. A missing asset or a bad
 * stream comes back as error text.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "common/utf8.hpp"

namespace shell {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, so a "%4" at the very end is copied unchanged.
    // Decoded output is not scanned again: "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

}  // namespace

std::string asset_key(std::string_view request_path) {
  // Decoding comes before the UTF-8 repair because escapes can themselves produce ill-formed
  // bytes.
  std::string path = common::lossy_utf8(percent_decode(request_path));
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // The examples "a.js" and "/a.js" both end as "/a.js", and so does "//a.js", which still has a
  // slash after one was dropped. A lone "/" becomes empty above and returns as "/".
  if (!path.empty() && path.front() == '/') return path;
  return "/" + path;
}

const Asset* find_asset(const AssetTable& table, std::string_view key) {
  auto lookup = [&](const std::string& k) -> const Asset* {
    // The binary search relies on `files` being sorted by ascending key; in an unsorted table,
    // assets that exist would be missed.
    auto it = std::lower_bound(table.files.begin(), table.files.end(), k,
                               [](const Asset& a, const std::string& b) { return a.key < b; });
    return it != table.files.end() && it->key == k ? &*it : nullptr;
  };
  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". Because
  // of the last one, a missing "/logo.png" is answered with the start page if the table has one.
  const std::string base(key);
  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const Asset* found = lookup(candidate)) return found;
  }
  return nullptr;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli decoder could not be created"));
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  for (;;) {
    // With no output space offered, the decoder keeps the data in its own buffer, and
    // BrotliDecoderTakeOutput lends it out. That memory is only good until the next decoder call,
    // so it is copied at once.
    size_t avail_out = 0;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                               &avail_out, nullptr, nullptr);
    size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &size);
    // Appended before the result is examined, since the final bytes can arrive together with
    // SUCCESS.
    out.append(reinterpret_cast<const char*>(chunk), size);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The decoder stops at the end of its stream, so leftover input means the asset holds more
      // than one clean stream.
      if (avail_in != 0) return std::unexpected(std::string("brotli: data after the stream's end"));
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return std::unexpected(std::string("brotli: corrupt stream (") +
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) +
                             ")");
    }
    // The whole input was handed over at the start, so a request for more can only mean that the
    // stream was cut short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(std::string("brotli: the stream is truncated"));
    }
    // NEEDS_MORE_OUTPUT: the output was taken above; go on.
  }
}

std::string_view mime_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"css", "text/css"},         {"gif", "image/gif"},         {"htm", "text/html"},
      {"html", "text/html"},       {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},       {"js", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"}, {"mjs", "text/javascript"},   {"otf", "font/otf"},
      {"png", "image/png"},        {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"webp", "image/webp"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},
  };
  size_t slash = key.rfind('/');
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string page_csp(std::string_view configured, const AssetTable& table) {
  std::vector<Directive> directives;
  for (std::string_view part : split(configured, ';')) {
    Directive d;
    for (std::string_view token : split(trim(part), ' ')) {
      // Runs of spaces produce empty tokens; the first non-empty token names the directive and the
      // rest are its sources.
      if (token.empty()) continue;
      if (d.name.empty())
        d.name = token;
      else
        d.sources.emplace_back(token);
    }
    // A trailing ";" yields a part without a name, which is left out.
    if (!d.name.empty()) directives.push_back(std::move(d));
  }
  // With "default-src 'none';" configured and a hash H, the result is "default-src 'none';
  // script-src 'self' H". Without a hash, no directive is added and only the spacing is
  // normalised.
  if (!table.script_hash.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      it = std::prev(directives.end());
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.emplace_back("'self'");
    }
    it->sources.emplace_back(table.script_hash);
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& source : d.sources) out += " " + source;
  }
  return out;
}

std::expected<Served, std::string> serve(const Context& context, std::string_view request_path) {
  const Asset* asset = find_asset(context.assets, asset_key(request_path));
  if (!asset) return std::unexpected("asset not found: " + std::string(request_path));
  auto body = brotli_decompress(asset->brotli);
  if (!body) return std::unexpected(body.error());
  // The found asset's key is used, so "/about" answered by "/about.html" is sent as text/html and
  // gets a policy.
  Served served{std::string(asset->key), std::move(*body), mime_type(asset->key), std::nullopt};
  if (served.key.ends_with(".html")) served.csp = page_csp(context.csp, context.assets);
  return served;
}

}  // namespace shell
