#include "shell/bridge.hpp"

namespace shell {

std::expected<Request, std::string> parse_request(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid invoke message: " + std::string(why));
  };
  common::Json message = common::Json::parse(text, nullptr, false);
  if (message.is_discarded()) return fail("not JSON");
  if (!message.is_object()) return fail("not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("no command name");
  Request request{cmd->get<std::string>(), common::Json::object()};
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) return fail("the arguments are not an object");
    request.args = std::move(*args);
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
