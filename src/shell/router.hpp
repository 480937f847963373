// Routing a call of the page: the permission check, the plug-in commands, and the program's own
// commands through the invoke handler. No GTK here; the window's plug-ins are added by the caller.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/events.hpp"
#include "shell/rows.hpp"
#include "shell/shell.hpp"

namespace shell {

// Takes one plug-in call (its `command` already the name after "plugin:") and answers it.
using PluginCommand = std::function<void(Call& call)>;

// Plug-in commands by full name ("app:version").
using Plugins = std::map<std::string, PluginCommand, std::less<>>;

// Adds the commands of `table` to `plugins`, each run with `state`, which they keep alive.
template <class State, size_t N>
void add_plugins(Plugins& plugins, const PluginRow<State> (&table)[N],
                 std::shared_ptr<State> state) {
  for (const PluginRow<State>& row : table) {
    plugins[std::string(row.name)] = [state, run = row.run](Call& call) { run(*state, call); };
  }
}

// The same with a `state` that outlives the commands (the window's host, which owns its router).
template <class State, size_t N>
void add_plugins(Plugins& plugins, const PluginRow<State> (&table)[N], State& state) {
  for (const PluginRow<State>& row : table) {
    plugins[std::string(row.name)] = [&state, run = row.run](Call& call) { run(state, call); };
  }
}

// The text every update command answers with: this platform has no update framework.
inline constexpr std::string_view NO_UPDATER = "WinSparkle is Windows-only";

// The plug-in commands that need no window: the app plug-in's `version`, `name` and `identifier`,
// the event plug-in's `listen`, `unlisten` and `emit` (over `events`, which must outlive the
// result) and the updater's `check_for_updates`.
Plugins core_plugins(const Context& context, Events& events);

// The text of a fault caught at a boundary: the exception's own message ("std::bad_alloc"), or
// "unknown fault" for what is not a std::exception.
std::string fault_text(std::exception_ptr fault);

// Main thread only.
class Router {
 public:
  Router(Permissions permissions, Plugins plugins, InvokeHandler invoke)
      : permissions_(std::move(permissions)),
        plugins_(std::move(plugins)),
        invoke_(std::move(invoke)) {}

  // Routes `call`, whose `command` is the name as the page sent it. A name with a ':' is a
  // plug-in command: it needs a grant ("Command {full name} not allowed by ACL") and a plug-in that
  // knows it ("Command {command} not found"). Any other name is the program's own: from a page
  // that is not the application's it is refused like an ungranted plug-in command; else the
  // invoke handler takes it ("Command {name} not found" when it does not).
  // Nothing thrown inside a handler, std::bad_alloc included, passes this call: it becomes the
  // call's rejection, with the fault's own text, unless the handler had already handed the reply
  // on.
  void route(Call call, const Origin& origin) const;

 private:
  void dispatch(Call& call, const Origin& origin) const;

  Permissions permissions_;
  Plugins plugins_;
  InvokeHandler invoke_;
};

}  // namespace shell
