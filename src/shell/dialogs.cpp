/*
 * Turns the page's loosely typed arguments into option records, stopping at the first value of a
 * wrong type. Helpers that read inside an object return the bare message from decode; open_options
 * alone wraps it as a rejection of `options`. Errors from arg and optional_arg already have that
 * form and pass through unchanged.
 */
#include "shell/dialogs.hpp"

#include <map>

namespace shell {

namespace {

using common::Json;
using Object = std::map<std::string, Json>;

// Reads the member `key` of `object` when it is there and not null.
template <class T>
std::expected<void, std::string> member(const Object& object, const char* key,
                                        std::optional<T>& out) {
  // Leaves `out` empty for an absent or null member, so the caller picks the default.
  auto it = object.find(key);
  if (it == object.end() || it->second.is_null()) return {};
  auto value = decode<T>(it->second);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

std::expected<FileFilter, std::string> file_filter(const Json& value) {
  auto object = decode<Object>(value);
  if (!object) return std::unexpected(object.error());
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> extensions;
  if (auto ok = member(*object, "name", name); !ok) return std::unexpected(ok.error());
  if (auto ok = member(*object, "extensions", extensions); !ok) return std::unexpected(ok.error());
  // A filter lacking both members is still kept, with an empty name and no extensions.
  return FileFilter{name.value_or(""), extensions.value_or(std::vector<std::string>{})};
}

std::expected<OpenOptions, std::string> read_open(const Object& object) {
  std::optional<std::string> title;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::vector<Json>> filters;
  // All four members are read before the first check; with several wrong, the error reported is
  // the earliest in this order.
  for (auto ok : {member(object, "title", title), member(object, "multiple", multiple),
                  member(object, "directory", directory), member(object, "filters", filters)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  OpenOptions options{std::move(title), multiple.value_or(false), directory.value_or(false), {}};
  for (const Json& entry : filters.value_or(std::vector<Json>{})) {
    auto filter = file_filter(entry);
    if (!filter) return std::unexpected(filter.error());
    options.filters.push_back(std::move(*filter));
  }
  return options;
}

}  // namespace

std::expected<OpenOptions, std::string> open_options(const Call& call) {
  auto given = optional_arg<Object>(call, "options");
  if (!given) return std::unexpected(given.error());
  // The outer layer is the error, the inner one absence: only **given is the object.
  if (!*given) return OpenOptions{};
  auto options = read_open(**given);
  if (!options) return std::unexpected(invalid_args(call, "options", options.error()));
  return options;
}

std::expected<MessageOptions, std::string> message_options(const Call& call,
                                                           std::string_view default_title) {
  auto message = arg<std::string>(call, "message");
  if (!message) return std::unexpected(message.error());
  auto title = optional_arg<std::string>(call, "title");
  if (!title) return std::unexpected(title.error());
  auto kind = optional_arg<std::string>(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  MessageOptions options{std::move(*message), title->value_or(std::string(default_title)),
                         MessageKind::info};
  // An empty optional equals no text, so an absent or null kind stays info. The comparison is
  // exact: "Warning" gives info too.
  if (*kind == "warning") options.kind = MessageKind::warning;
  if (*kind == "error") options.kind = MessageKind::error;
  return options;
}

}  // namespace shell
