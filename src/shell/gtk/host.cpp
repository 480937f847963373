#include "shell/gtk/host.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "shell/bridge.hpp"

namespace shell::gtk {

namespace {

// What failed to reach the page is lost alone.
gboolean run_once(gpointer data) {
  guarded([data] { (*static_cast<std::move_only_function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void drop_function(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

// A page's pending answer: WebKit's reply object. Answered and released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
};

// Releases a PendingReply on the main thread, wherever the last owner let go of it.
struct ReleaseOnMain {
  void operator()(PendingReply* pending) const {
    on_main([pending] { delete pending; });
  }
};

bool is_web_link(const char* uri) {
  return g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") ||
         g_str_has_prefix(uri, "mailto:");
}

// True when `target` is `current` with another fragment: the document stays, only the place in
// it (the page's route) changes.
bool is_fragment_change(std::string_view current, std::string_view target) {
  const size_t hash = target.find('#');
  return hash != std::string_view::npos &&
         current.substr(0, current.find('#')) == target.substr(0, hash);
}

// WebKit features that reach the network without asking the page's content-security policy: a
// <link rel="preconnect"> or <link rel="dns-prefetch"> in the page, or a preconnect hint of an
// answer, would open a connection to (or look up) any host it names. The settings' own DNS
// prefetching switch does nothing in this WebKit (deprecated, always off); these features replace
// it.
constexpr std::string_view NETWORK_HINTS[] = {"LinkPreconnect", "LinkDNSPrefetch",
                                              "LinkPreconnectEarlyHints"};

void turn_off_network_hints(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::ranges::find(NETWORK_HINTS, webkit_feature_get_identifier(feature)) !=
        std::end(NETWORK_HINTS)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void on_main(std::move_only_function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return fn();
  auto* data = new std::move_only_function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, data, drop_function);
  g_source_attach(source, main);
  g_source_unref(source);
}

bool automation_requested() {
  const char* value = std::getenv("VELMORIN_AUTOMATION");
  return value && std::strcmp(value, "1") == 0;
}

Host::Host(Context context, SetupHook setup, InvokeHandler invoke)
    : context_(std::move(context)),
      setup_(std::move(setup)),
      invoke_(std::move(invoke)),
      app_(context_.identifier, nullptr),
      events_([this](int64_t handler, const common::Json& record) { deliver(handler, record); }),
      automation_(automation_requested()) {}

Host::~Host() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

int Host::run() {
  // Events come from any thread; they reach the registry on the main thread, while the host
  // lives. An event that comes after the loop has ended is dropped with its idle source.
  std::weak_ptr<Host> weak = weak_from_this();
  app_ = App(context_.identifier, [weak](const std::string& event, const common::Json& payload) {
    on_main([weak, event, payload] {
      if (auto host = weak.lock()) host->events_.emit(event, payload);
    });
  });

  Plugins plugins = core_plugins(context_, events_);
  plugins.merge(window_plugins());
  router_.emplace(context_.permissions, std::move(plugins), invoke_);

  web_context_.reset(webkit_web_context_new_ephemeral());
  const std::string scheme(SCHEME);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), serve_cb, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(automation_started_cb),
                     this);
  }
  content_.reset(webkit_user_content_manager_new());
  const std::string bridge(BRIDGE_SCRIPT);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  const std::string handler(MESSAGE_HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         handler.c_str(), nullptr);
  g_signal_connect(content_.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(message_cb), this);

  // The start runs first in the loop, ahead of whatever the automation connection brings.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) {
        guarded([self] { static_cast<Host*>(self)->start(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  return status_;
}

void Host::start() {
  ensure_window();
  std::expected<void, SetupFailure> done;
  try {
    if (setup_) done = setup_(app_);
  } catch (...) {
    done = std::unexpected(SetupFailure{fault_text(std::current_exception()), {}});
  }
  if (!done) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 done.error().error.c_str());
    status_ = 101;
    if (automation_ || done.error().notice.heading.empty()) {
      gtk_main_quit();
    } else {
      tell_and_quit(done.error().notice);
    }
    return;
  }
  set_up_ = true;
  for (auto& [call, origin] : std::exchange(early_calls_, {})) {
    router_->route(std::move(call), origin);
  }
}

// The window gives way to a message dialog, right to left; the run ends when the user closes it.
void Host::tell_and_quit(const Notice& notice) {
  if (window_) gtk_widget_hide(window_);
  gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", notice.heading.c_str());
  if (!notice.details.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             notice.details.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     gtk_main_quit();
                   }),
                   nullptr);
  gtk_widget_show(dialog);
}

WebKitWebView* Host::ensure_window() {
  if (view_) return view_;
  const Window& config = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, TRUE);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // An installed copy put its icons into the desktop's icon theme under the application
  // identifier, the name by which the desktop looks them up, at every size it draws; there the
  // window takes them too. Elsewhere, the built-in picture.
  const Icon& icon = context_.icon;
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), context_.identifier.c_str())) {
    gtk_window_set_icon_name(window, context_.identifier.c_str());
  } else if (icon.width > 0 && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    // The pixels are static; the picture borrows them.
    Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* host = static_cast<Host*>(self);
                     host->window_ = nullptr;
                     host->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_.get(),
                                       "is-controlled-by-automation", automation_, nullptr));
  turn_off_network_hints(webkit_web_view_get_settings(view_));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);
  // A close request of the view (the end of an automation session) closes the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     if (auto* host = static_cast<Host*>(self); host->window_) {
                       gtk_widget_destroy(host->window_);
                     }
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, app_uri(config.url).c_str());
  gtk_widget_show_all(window_);
  return view_;
}

// WebKit's side of a Reply, by the bridge's rules (shell/call.hpp): the answer's JSON text goes
// back as the rejection's message and no script value is made here. Nothing of the message is kept
// past the signal but the reply object, answered and released on the main thread.
Reply Host::reply_for(WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply)};
  std::unique_ptr<PendingReply, ReleaseOnMain> owner(pending);
  return Reply([owner = std::move(owner)](Reply::Outcome outcome) mutable {
    on_main([owner = std::move(owner), text = encode_reply(outcome)] {
      webkit_script_message_reply_return_error_message(owner->reply, text.c_str());
    });
  });
}

void Host::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Reply answer = reply_for(reply);
  try {
    // WebKitGTK does not say which page or frame sent the message (the signal carries the value
    // and the reply alone): the view's address decides.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    Origin origin{uri && is_app_uri(uri), uri ? uri : ""};
    if (!jsc_value_is_string(value)) return answer.reject("invalid invoke message: not a text");
    std::unique_ptr<char, void (*)(gpointer)> text(jsc_value_to_string(value), g_free);
    auto request = parse_request(text.get());
    if (!request) return answer.reject(request.error());
    Call call{std::move(request->command), std::move(request->args), context_.window.label, app_,
              std::move(answer)};
    if (!set_up_) {
      early_calls_.emplace_back(std::move(call), std::move(origin));
      return;
    }
    router_->route(std::move(call), origin);
  } catch (...) {
    answer.reject(fault_text(std::current_exception()));  // nothing if the call took it
  }
}

gboolean Host::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_app_uri(uri)) {
    if (allow_page_load(action, uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Nothing else is shown in the window: not a dropped file, not another site. A link to the web
  // that the user followed opens in the desktop's browser.
  webkit_policy_decision_ignore(decision);
  if (uri && is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri, GDK_CURRENT_TIME, nullptr);
  }
  return TRUE;
}

bool Host::allow_page_load(WebKitNavigationAction* action, std::string_view target) {
  // The window loads its page once. After that only the fragment may change (a link, the router;
  // back and forward within the document ask nothing): nothing in the page can reload it or load
  // it again, which a stored body's <meta http-equiv="refresh"> would do (and every load starts a
  // synchronisation). Under automation a WebDriver refresh is let through; WebKit reports a reload
  // that the document asks for the same way, so that passes there too. The navigation action does
  // not say which frame it is for: a frame's load of the page's own address with another fragment
  // looks like a change of the fragment.
  if (!start_load_allowed_) {
    start_load_allowed_ = target == app_uri(context_.window.url);
    return start_load_allowed_;
  }
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return automation_;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return false;
    default:
      break;
  }
  const char* current = webkit_web_view_get_uri(view_);
  return current && is_fragment_change(current, target);
}

void Host::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) events_.page_reset();
}

void Host::deliver(int64_t handler, const common::Json& record) {
  if (!view_) return;
  const std::string script = deliver_script(handler, record);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Host::serve_cb(WebKitURISchemeRequest* request, gpointer self) {
  guarded([&] {
    try {
      static_cast<Host*>(self)->serve(request);
    } catch (...) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          fault_text(std::current_exception()).c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  });
}

// With no memory even for the Reply, WebKit is left to answer the page.
gboolean Host::message_cb(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
  guarded([&] { static_cast<Host*>(self)->on_message(value, reply); });
  return TRUE;
}

// A navigation that could not be judged is refused.
gboolean Host::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
  return guarded<gboolean>(TRUE, [&]() -> gboolean {
    try {
      return static_cast<Host*>(self)->on_decide_policy(decision, type);
    } catch (...) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  });
}

void Host::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  guarded([&] { static_cast<Host*>(self)->on_load_changed(event); });
}

void Host::automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self) {
  guarded([&] {
    auto* host = static_cast<Host*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->context_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_cb), self);
  });
}

WebKitWebView* Host::create_web_view_cb(WebKitAutomationSession*, gpointer self) {
  return guarded<WebKitWebView*>(nullptr,
                                 [self] { return static_cast<Host*>(self)->ensure_window(); });
}

}  // namespace shell::gtk
