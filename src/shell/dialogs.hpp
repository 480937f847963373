// The options of the dialog plug-in's commands, read from the page's call by the argument rules of
// every command: a value of the wrong type is the argument rejection, never a fault.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/call.hpp"

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, matched whatever their case
};

// `dialog:open`.
struct OpenOptions {
  std::optional<std::string> title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

// Reads the argument `options`: absent or null gives the defaults; else an object whose `title` is
// a text, `multiple` and `directory` booleans, and `filters` a list of objects with a text `name`
// and a list of texts `extensions`. Any of these may be absent or null; other keys are ignored.
std::expected<OpenOptions, std::string> open_options(const Call& call);

enum class MessageKind { info, warning, error };

// `dialog:message`.
struct MessageOptions {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::info;
};

// Reads `message` (a text), `title` (a text; absent or null gives `default_title`) and `kind` (a
// text: "warning", "error", any other word info; absent or null gives info).
std::expected<MessageOptions, std::string> message_options(const Call& call,
                                                           std::string_view default_title);

}  // namespace shell
