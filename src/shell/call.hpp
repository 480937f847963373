// One call of a command by the page: its arguments, the application it calls, and the reply that
// answers it, with the readers of its arguments.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "shell/app.hpp"

namespace shell {

// The bridge between the page and this program. One place for its rules; bridge.js (the page's
// side), parse_request/encode_reply (the framing) and Host::reply_for (the WebKit side) follow it.
//
// - A call is one message to the script-message handler "velmorin": a JSON text
//   {"cmd": name, "args": object}; "args" may be left out. Nothing else of the message is read.
// - Every call is answered exactly once, with one text: {"ok": value} for a success, {"err": text}
//   for a failure. The text travels as the message of the error that the message's promise is
//   rejected with (webkit_script_message_reply_return_error_message), so no script value is ever
//   made in this process: the only script context at hand is WebKit's shared one, which WebKit
//   tears down on its own schedule. The page's bridge object reads the rejection's message as the
//   reply; a promise that resolves is a failure, "the shell gave no answer".
// - Exactly once, because a WebKitScriptMessageReply released unanswered is answered by WebKit
//   itself, with an undefined value made in that shared context. A Reply that goes out of scope
//   unanswered (a dropped task, a handler that let go of it) therefore answers NO_ANSWER itself.
// - The text is UTF-8: WebKit reads it as such and turns an ill-formed text into a null string.
//   Every answer is checked here, and what is ill-formed is replaced by U+FFFD before it leaves.
// - Needs WebKitGTK 2.40 or later (script-message handlers with reply).
// - Guarded by tests/shell/reply_test.cpp (answers once, on drop, UTF-8), bridge_test.cpp
//   (framing), bridge.test.mjs (the page's bridge object) and tests/e2e/hostile-calls.test.mjs
//   (the real window).

// The rejection of a call whose Reply was dropped unanswered.
inline constexpr std::string_view NO_ANSWER = "the command ended without an answer";

// Answers one call of the page exactly once: a JSON value, or a rejection with one text. Move-only;
// may be moved to and answered from any thread. Answers after the first are ignored; a Reply
// destroyed (or overwritten by assignment) unanswered rejects with NO_ANSWER. Every answer's text
// reaches the sink as well-formed UTF-8.
class Reply {
 public:
  // The value as compact JSON text, or the rejection's text.
  using Outcome = std::expected<std::string, std::string>;
  using Sink = std::move_only_function<void(Outcome)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  // A reply moved from is answered: answering it again does nothing.
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  ~Reply() { abandon(); }

  void resolve(const common::Json& value) { answer(common::compact(value)); }
  // A value that its own writer made compact JSON text of (a record with fixed key order).
  void resolve_json(std::string text) { answer(std::move(text)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }
  void answer(Outcome outcome);
  bool answered() const { return !sink_; }

 private:
  // Rejects with NO_ANSWER when still unanswered; a fault on the way is dropped.
  void abandon() noexcept;

  Sink sink_;
};

// One call of a command by the page. The handler that takes the call owns it; it may move the
// whole call to another thread and answer there.
struct Call {
  std::string command;  // as the page sent it; for a plug-in command, the part after "plugin:"
  common::Json args;    // always a JSON object
  std::string window;   // label of the calling window
  App app;
  Reply reply;
};

// Reads the argument `key` of `call` as a T. Types: std::string, bool, int64_t, double,
// common::Json (any value), std::vector<common::Json>, std::vector<int64_t>,
// std::vector<std::string>, std::map<std::string, common::Json>. The error is the text the page
// sees: "invalid args `{key}` for command `{command}`: {detail}", the detail being
// "command {command} missing required key {key}" or the type message ("invalid type: null,
// expected a string").
template <class T>
std::expected<T, std::string> arg(const Call& call, std::string_view key);

// Like arg(), for an argument that may be left out: none when `key` is absent or null.
template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const Call& call, std::string_view key);

// Reads one JSON value as a T by the rules of arg(); the error is the bare type or value message,
// for the parts of an argument that is an object of options.
template <class T>
std::expected<T, std::string> decode(const common::Json& value);

// The argument rejection: "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args(const Call& call, std::string_view key, std::string_view detail);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace shell
