// The application context: the application's identity, its window, the page's security policy,
// the embedded page and the command permissions. Fixed at build time: every run builds the same
// record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace app {

// The application identifier; the data directory is named after it.
inline constexpr std::string_view IDENTIFIER = "org.velmorin.Velmorin";

// The configured policy. The shell adds the script directive when it serves a page. `base-uri` and
// `form-action` fall outside `default-src`: without them a stored body's <base> would re-target
// every link of the page, and a form could post anywhere. The page has no frames, and the bridge
// cannot tell which frame sent a call (the view does not say), so no frame may load at all: a
// frame of the page's own origin could otherwise call every command.
inline constexpr std::string_view CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:;"
    " connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'";

// Builds the context around `assets`; reads nothing but its own literals and that argument.
// Throws only on a bug (an invalid built-in version).
shell::Context make_context(shell::AssetTable assets);

// The context thread's name: "velmorin-context" shortened to the 15 bytes a thread name may hold.
inline constexpr std::string_view CONTEXT_THREAD = "velmorin-ctx";

// Runs `make_context` on the context thread (named CONTEXT_THREAD, 8 MiB stack) and waits for it.
// The error is the one line that start-up prints before it ends with status 101.
std::expected<shell::Context, std::string> build_context(shell::AssetTable assets);

}  // namespace app
