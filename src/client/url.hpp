// Request URLs: parsed and written the way web browsers do (the WHATWG URL Standard), for the two
// schemes the site client speaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// A parsed http or https URL. The fragment is not kept: it is never sent.
struct Url {
  std::string scheme;                // "http" or "https"
  std::string host;                  // serialised: lower-case domain, dotted IPv4, or "[...]" IPv6
  std::optional<int> port;           // none for the scheme's default port
  std::vector<std::string> path;     // segments, each already percent-encoded
  std::optional<std::string> query;  // without the "?", already percent-encoded

  // The whole URL as text ("http://host:port/path?query").
  std::string href() const;
  // What stands in the request line: the path and, when there is one, "?" and the query.
  std::string target() const;
};

// Parses `text` as an absolute URL, or, when `base` is given, as a reference relative to it (a
// redirect's Location). Fails (none) when the text does not parse, and for every scheme but http
// and https. Userinfo ("user:pass@") is accepted and dropped: the client never sends it.
std::optional<Url> parse_url(std::string_view text, const Url* base = nullptr);

}  // namespace client
