// The GTK and WebKit side of the shell: one window, its web view, the application's scheme, the
// message handler of the invoke bridge and the plug-ins that need the window. Internal to the
// shell; the rest of the program sees shell/shell.hpp and the headers it includes only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shell/acl.hpp"
#include "shell/events.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

// Runs `fn` on the main thread: at once when called there, else from the main loop.
void on_main(std::move_only_function<void()> fn);

// Owner of one reference of a GObject.
struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Runs the body of a GTK or WebKit callback. Nothing may unwind through their C code, which would
// end the program: a fault ends the callback alone, which then returns `otherwise`.
template <class R, class Fn>
R guarded(R otherwise, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return otherwise;
  }
}
template <class Fn>
void guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

// True when the environment asks for WebDriver automation and the test stand-ins of the
// dialogs and of printing: VELMORIN_AUTOMATION=1.
bool automation_requested();

// Main thread only, from construction to destruction. Lives for the whole event loop.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(Context context, SetupHook setup, InvokeHandler invoke);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Wires the scheme, the bridge and (when asked) automation; then queues the start: the window,
  // then the setup hook. Runs the event loop and returns the exit status.
  int run();

  // The window's plug-in commands (plugins.cpp), the rows of window_plugins' table; main thread.
  static void open_dialog(Host& host, Call& call);
  static void message_dialog(Host& host, Call& call);
  static void print(Host& host, Call& call);

 private:
  void start();
  void tell_and_quit(const Notice& notice);
  WebKitWebView* ensure_window();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool allow_page_load(WebKitNavigationAction* action, std::string_view target);
  void on_load_changed(WebKitLoadEvent event);
  void deliver(int64_t handler, const common::Json& record);
  Reply reply_for(WebKitScriptMessageReply* reply);
  Plugins window_plugins();
  void serve(WebKitURISchemeRequest* request);

  static void serve_cb(WebKitURISchemeRequest* request, gpointer self);
  static gboolean message_cb(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* create_web_view_cb(WebKitAutomationSession*, gpointer self);

  Context context_;
  SetupHook setup_;
  InvokeHandler invoke_;
  App app_;
  Events events_;
  std::optional<Router> router_;
  bool automation_ = false;
  bool set_up_ = false;                               // the setup hook has returned success
  bool start_load_allowed_ = false;                   // the start-up load has been let through
  std::vector<std::pair<Call, Origin>> early_calls_;  // calls that came before it had
  int status_ = 0;

  Owned<WebKitWebContext> web_context_;
  Owned<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;    // a toplevel: GTK keeps it until it is destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace shell::gtk
