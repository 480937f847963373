#include "shell/bridge.hpp"

#include <optional>

namespace shell {

namespace {

// The deepest a message may be nested: the message object and 255 objects or arrays inside it. A
// value is copied, compared and written out by walking it recursively, so one nested thousands
// deep would overflow the stack of whatever walked it; the page's own calls stay far below this.
constexpr int MAX_DEPTH = 256;

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid invoke message: " + std::string(why));
  };
  // The parser calls `watch` at each step, with the number of objects and arrays around it. An
  // object or array past the bound is dropped unbuilt, and with it all it holds; the member of the
  // message, or the argument, that held it is noted.
  using Event = common::Json::parse_event_t;
  std::string member;                   // the message's member being read
  std::string argument;                 // the argument being read, while `member` is "args"
  std::optional<std::string> too_deep;  // where the bound was passed: the argument, or "" elsewhere
  auto watch = [&](int depth, Event event, common::Json& parsed) {
    if (event == Event::key && depth == 1) {
      member = parsed.get<std::string>();
      argument.clear();
    } else if (event == Event::key && depth == 2) {
      argument = parsed.get<std::string>();
    }
    if ((event != Event::object_start && event != Event::array_start) || depth < MAX_DEPTH) {
      return true;
    }
    if (!too_deep) too_deep = member == "args" ? argument : "";
    return false;
  };
  common::Json message = common::Json::parse(text, watch, false);
  if (message.is_discarded()) return fail("not JSON");
  const std::string detail = "nested more than " + std::to_string(MAX_DEPTH) + " levels deep";
  if (too_deep && too_deep->empty()) return fail(detail);
  if (!message.is_object()) return fail("not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("no command name");
  Request request{cmd->get<std::string>(), common::Json::object()};
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) return fail("the arguments are not an object");
    request.args = std::move(*args);
  }
  if (too_deep) {
    // A plug-in's command reads its arguments under its own name, the part after the colon.
    const std::string& name = request.command;
    return std::unexpected(invalid_args(name.substr(name.find(':') + 1), *too_deep, detail));
  }
  return request;
}

std::string encode_reply(const Reply::Outcome& outcome) {
  if (outcome) return "{\"ok\":" + *outcome + "}";
  return common::compact(common::Json{{"err", outcome.error()}});
}

std::string deliver_script(int64_t handler, const common::Json& record) {
  std::string text = common::compact(common::Json{{"handler", handler}, {"record", record}});
  std::string literal =
      common::Json(text).dump(-1, ' ', true, common::Json::error_handler_t::replace);
  return "window.__velmorin.__deliver(" + literal + ");";
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(APP_ORIGIN)) return false;
  std::string_view rest = uri.substr(APP_ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_uri(std::string_view path) {
  std::string uri(APP_ORIGIN);
  if (!path.starts_with('/')) uri += '/';
  return uri + std::string(path);
}

}  // namespace shell
