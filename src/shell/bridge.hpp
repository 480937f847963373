// The page side of the invoke bridge: the script that installs the bridge object, the JSON framing
// of calls and replies (the bridge's rules stand beside Reply, in shell/call.hpp), and which
// addresses are the application's own pages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/call.hpp"

namespace shell {

// The application's scheme and origin: pages are served as velmorin://localhost/{path}.
inline constexpr std::string_view SCHEME = "velmorin";
inline constexpr std::string_view APP_ORIGIN = "velmorin://localhost";

// Name of the native message handler the bridge script posts to.
inline constexpr std::string_view MESSAGE_HANDLER = "velmorin";

// The document-start script that installs window.__velmorin (from bridge.js).
extern const std::string_view BRIDGE_SCRIPT;

// One call as the page frames it: {"cmd": name, "args": object}; "args" may be left out.
struct Request {
  std::string command;
  common::Json args;
};

// Reads one message of the bridge script; "invalid invoke message: …" when it is not one. A message
// nested more than 256 levels deep is refused before any value is built from it: inside an
// argument with that argument's rejection ("invalid args `params` for command `query`: nested more
// than 256 levels deep"), elsewhere as an invalid message.
std::expected<Request, std::string> parse_request(std::string_view text);

// The reply text the bridge script reads: {"ok": value} or {"err": text}. `outcome` is UTF-8, as
// Reply hands it on.
std::string encode_reply(const Reply::Outcome& outcome);

// A script that hands `record` to the page's callback `handler`. The data travels as a JSON text
// inside an ASCII-only string literal, so no payload can break out of the call.
std::string deliver_script(int64_t handler, const common::Json& record);

// True for an address of the application's own pages: the scheme and host of APP_ORIGIN followed
// by nothing, a path, a query or a fragment.
bool is_app_uri(std::string_view uri);

// The address of the page at `path` of the asset table ("index.html").
std::string app_uri(std::string_view path);

}  // namespace shell
