// The host of a URL, read as the WHATWG URL Standard reads the host of an http or https URL.
// Internal to the client: the URL parser is its one caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace client {

// Parses the host part of a URL, as it stands between the authority's "@" and its port or path:
// "[...]" as an IPv6 address; anything else percent-decoded, mapped to ASCII through IDNA (plain
// ASCII names only lower-cased) and, when it ends in a number, read as an IPv4 address. Gives
// the host serialised (a lower-case domain, a dotted IPv4 address, or "[...]" with the IPv6
// address in its shortest form), or none when it is no valid host.
std::optional<std::string> parse_host(std::string_view in);

}  // namespace client
