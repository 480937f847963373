// The desktop shell: one native window that shows the embedded page, and the bridge through which
// the page calls the program's commands and the shell's own plug-in commands.
//
// This header, with the context, call and app headers it includes, is the whole of what the rest
// of the program sees of the shell. None includes a GTK or WebKit header, so the command dispatcher
// and every command can be driven in-process by tests that build `Call`s themselves, with no window
// and no display.
//
// Threads. `run` takes over the calling thread and makes it the main thread: the event loop, the
// setup hook and every call of the invoke handler run there. A `Reply` may be answered from any
// thread, and `App` may be used from any thread; both marshal to the main thread themselves.
//
// What the page sees (the bridge object the shell installs before any page script runs):
//   window.__velmorin.invoke(command, args = {}) -> Promise of the command's JSON value; a refusal
//       or failure rejects with one text.
//   window.__velmorin.transformCallback(callback, once = false) -> numeric callback id.
//   window.__velmorin.event.unregisterListener(event, eventId) drops one page-side listener.
// Plug-in commands are named "plugin:command": "app:version", "dialog:open", "dialog:message",
// "event:listen", "event:unlisten", "event:emit", "webview:print", "updater:check_for_updates".
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"

namespace shell {

// What the user is told in a native message dialog: the dialog's title, its first line and the
// lines under it.
struct Notice {
  std::string title;
  std::string heading;
  std::string details;
};

// Why the setup hook failed: `error` for standard error, and the notice that tells the user (none
// when its heading is empty).
struct SetupFailure {
  std::string error;
  Notice notice;
};

// Called once on the main thread after the window `main` exists, before any call is routed. A
// failure ends the run with status 101: "Failed to setup app: error encountered during setup hook:
// {error}" on standard error, and, unless under automation (VELMORIN_AUTOMATION=1), the notice in
// a message dialog in place of the window; the run ends when the user has closed it.
using SetupHook = std::function<std::expected<void, SetupFailure>(App& app)>;

// Called on the main thread for each of the program's own commands that the page calls (plug-in
// commands never reach it). Returns true when it took the call: it answered, or moved the call
// elsewhere to answer later. Returns false, leaving the call untouched, for a name it does not
// know; the shell then rejects with "Command {name} not found".
using InvokeHandler = std::function<bool(Call& call)>;

// Builds the window from `context` and runs the event loop on the calling thread until the window
// closes. Returns the process's exit status: 0 when the window was closed, 101 when the setup hook
// failed (once its notice is closed) or the display could not be opened.
int run(Context context, SetupHook setup, InvokeHandler invoke);

}  // namespace shell
