/*
 * Decides who answers a call of the page. Routing catches faults around a dispatch that splits
 * names at the first ':': plug-in commands are looked up in a table, and other names go to the
 * invoke handler. Any permission check comes before the lookup, so a refused name gets the same
 * text whether or not it exists. The table's windowless rows share one state object.
 */
#include "shell/router.hpp"

#include <exception>

namespace shell {

namespace {

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// What the plug-in commands that need no window hold.
struct Core {
  std::string version;
  std::string name;
  std::string identifier;
  Events& events;
};

void version(Core& core, Call& call) { call.reply.resolve(core.version); }
void name(Core& core, Call& call) { call.reply.resolve(core.name); }
void identifier(Core& core, Call& call) { call.reply.resolve(core.identifier); }

void listen(Core& core, Call& call, std::string event, int64_t handler) {
  call.reply.resolve(core.events.listen(event, handler));
}

void unlisten(Core& core, Call& call, std::string event, int64_t id) {
  core.events.unlisten(event, id);
  call.reply.resolve(nullptr);
}

void emit(Core& core, Call& call, std::string event, std::optional<common::Json> payload) {
  core.events.emit(event, payload.value_or(nullptr));
  call.reply.resolve(nullptr);
}

void check_for_updates(Core&, Call& call) { call.reply.reject(std::string(NO_UPDATER)); }

constexpr PluginRow<Core> CORE[] = {
    plugin<"app:version", version>(),
    plugin<"app:name", name>(),
    plugin<"app:identifier", identifier>(),
    plugin<"event:listen", listen, "event", "handler">(),
    plugin<"event:unlisten", unlisten, "event", "eventId">(),
    plugin<"event:emit", emit, "event", "payload">(),
    plugin<"updater:check_for_updates", check_for_updates>(),
};

}  // namespace

Plugins core_plugins(const Context& context, Events& events) {
  Plugins plugins;
  // The shared pointer selects the overload whose commands each hold a copy of it, so the strings
  // outlive `context`; `events` stays a reference.
  add_plugins(plugins, CORE,
              std::make_shared<Core>(Core{context.package.version, context.package.package_name,
                                          context.identifier, events}));
  return plugins;
}

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

void Router::route(Call call, const Origin& origin) const {
  try {
    // The call is lent, not moved, so its reply is still here to reject after a throw.
    dispatch(call, origin);
  } catch (...) {
    // A handler that has already handed its reply on leaves nothing to answer here.
    call.reply.reject(fault_text(std::current_exception()));
  }
}

void Router::dispatch(Call& call, const Origin& origin) const {
  const std::string name = call.command;
  size_t colon = name.find(':');
  if (colon == std::string::npos) {
    // A local page skips the check unless the permissions ask for it; any other origin needs a
    // grant.
    if ((!origin.local || permissions_.check_own_commands) &&
        !permitted(permissions_, name, origin, call.window, call.window)) {
      return call.reply.reject(not_allowed(name));
    }
    if (!invoke_ || !invoke_(call)) call.reply.reject(not_found(name));
    return;
  }
  if (!permitted(permissions_, name, origin, call.window, call.window)) {
    return call.reply.reject(not_allowed(name));
  }
  // For "app:foo" the body would see "foo". The lookup below still needs the full name, hence the
  // copy in `name`, while the rejection says "Command foo not found".
  call.command = name.substr(colon + 1);
  auto plugin = plugins_.find(name);
  if (plugin == plugins_.end()) return call.reply.reject(not_found(call.command));
  plugin->second(call);
}

}  // namespace shell
