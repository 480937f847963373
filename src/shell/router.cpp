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

}  // namespace

Plugins core_plugins(const Context& context, Events& events) {
  Plugins plugins;
  plugins["app:version"] = [version = context.package.version](Call& call) {
    call.reply.resolve(version);
  };
  plugins["app:name"] = [name = context.package.package_name](Call& call) {
    call.reply.resolve(name);
  };
  plugins["app:identifier"] = [id = context.identifier](Call& call) { call.reply.resolve(id); };
  plugins["event:listen"] = [&events](Call& call) {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.reply.reject(event.error());
    auto handler = arg<int64_t>(call, "handler");
    if (!handler) return call.reply.reject(handler.error());
    call.reply.resolve(events.listen(*event, *handler));
  };
  plugins["event:unlisten"] = [&events](Call& call) {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.reply.reject(event.error());
    auto id = arg<int64_t>(call, "eventId");
    if (!id) return call.reply.reject(id.error());
    events.unlisten(*event, *id);
    call.reply.resolve(nullptr);
  };
  plugins["event:emit"] = [&events](Call& call) {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.reply.reject(event.error());
    auto payload = optional_arg<common::Json>(call, "payload");
    if (!payload) return call.reply.reject(payload.error());
    events.emit(*event, payload->value_or(nullptr));
    call.reply.resolve(nullptr);
  };
  plugins["updater:check_for_updates"] = [](Call& call) {
    call.reply.reject(std::string(NO_UPDATER));
  };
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
  call.command = name.substr(colon + 1);
  auto plugin = plugins_.find(name);
  if (plugin == plugins_.end()) return call.reply.reject(not_found(call.command));
  plugin->second(call);
}

}  // namespace shell
