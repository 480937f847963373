// The desktop shell: one native window that shows the embedded page, and the bridge through which
// the page calls the program's commands and the shell's own plug-in commands.
//
// This header is the whole of what the rest of the program sees of the shell. It includes no GTK
// or WebKit header, so the command dispatcher and every command can be driven in-process by tests
// that build `Call`s themselves, with no window and no display.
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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace shell {

// ---------------------------------------------------------------------------------------------
// The application context: everything the shell is built from, fixed at build time.

// One embedded page file: its path key ("/index.html") and its brotli-compressed bytes. Both
// point into static storage that lives for the whole process.
struct Asset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// The embedded page, generated at build time. A view over static storage: copying it copies no
// file bytes.
struct AssetTable {
  std::span<const Asset> files;  // sorted by key in byte order
  std::string_view script_hash;  // "'sha256-…'": the policy hash source of the script module
};

// The one window.
struct Window {
  std::string label;  // "main"
  std::string url;    // start page, a path of the asset table: "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
};

// A 32 × 32 RGBA picture (4 bytes a pixel, rows top to bottom) in static storage.
struct Icon {
  std::span<const unsigned char> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Package {
  std::string name;
  std::string version;  // "0.1.2", what the app plug-in's `version` answers
  std::string authors;
  std::string description;
  std::string package_name;  // what the app plug-in's `name` answers
};

// One grant of a plug-in command. `local` grants serve the application's own pages; a remote
// grant needs `url` (a shell glob) to match the page's address. A grant applies when one of its
// window patterns matches the calling window's label or one of its webview patterns matches the
// calling view's label (glob patterns, "*" for any).
struct Grant {
  bool local = true;
  std::string url;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// Which plug-in commands the page may call, by full name ("dialog:open"). A command listed in
// `denied` with a matching grant is refused even when allowed.
struct Permissions {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // When on, the program's own commands need a grant too. Off: only their origin is checked.
  bool check_own_commands = false;
};

struct Context {
  std::string product_name;  // "Velmorin"
  std::string executable;    // "velmorin"
  std::string version;       // "0.1.2"
  std::string identifier;    // reverse-DNS; names the application data directory
  Package package;
  Window window;
  std::string csp;  // the configured content-security policy, without a script directive
  Icon icon;        // the default window icon
  Permissions permissions;
  AssetTable assets;
};

// ---------------------------------------------------------------------------------------------
// One call from the page.

// Answers one call of the page exactly once: a JSON value, or a rejection with one text. Move-only;
// may be moved to and answered from any thread. Answers after the first are ignored. A Reply
// destroyed unanswered leaves the page's promise pending.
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
    sink_ = std::exchange(other.sink_, nullptr);
    return *this;
  }

  void resolve(const common::Json& value) { answer(common::compact(value)); }
  // A value that its own writer made compact JSON text of (a record with fixed key order).
  void resolve_json(std::string text) { answer(std::move(text)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }
  void answer(Outcome outcome);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// Where the executable at `exe` finds its resources. Installed (`cmake --install`), it lies in a
// `bin` directory and its resources in the installation's share/ under its own name
// (P/bin/velmorin: P/share/velmorin/); anywhere else, as in the build directory, they are the
// `resources` directory beside it.
std::filesystem::path resources_of(const std::filesystem::path& exe);

// The running application as the back end sees it: its identity, its directories, its events and
// its managed state. A cheap shared handle; every copy names the same application. Any thread.
class App {
 public:
  // Where emitted events go. The shell's sink carries them to the main thread and the page.
  using EventSink = std::function<void(const std::string& event, const common::Json& payload)>;

  // `resources` stands in for the directory beside the executable; only tests give one.
  App(std::string identifier, EventSink sink, std::filesystem::path resources = {});

  const std::string& identifier() const;

  // The user's data directory (XDG_DATA_HOME when absolute, else ~/.local/share) joined with the
  // application identifier; "unknown path" when neither can be found. Nothing is created.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // The resources of the running executable, `resources_of` its own path (or the directory the
  // constructor was given); "unknown path" when the executable's own path cannot be read. Its
  // existence is not checked.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // Sends `event` with `payload` to every window. An event that no page listener has subscribed to
  // yet is held and delivered when one subscribes, so an early event is not lost.
  void emit(const std::string& event, const common::Json& payload) const;

  // Managed state, one value per type for the whole run. `manage` keeps `value` and returns true,
  // or returns false and keeps the first when a value of that type is already managed. `state`
  // gives the managed value or null.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return put(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get(typeid(T)));
  }

 private:
  struct Shared;
  bool put(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get(std::type_index type) const;

  std::shared_ptr<Shared> shared_;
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

// ---------------------------------------------------------------------------------------------
// Running the application.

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
