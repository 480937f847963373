// The plug-in commands that need the window: the file-open dialog, the message dialog and printing.
// Under automation (VELMORIN_AUTOMATION=1) each answers at once without a modal dialog, the open
// dialog with the paths of VELMORIN_TEST_DIALOG_PATH. Nothing thrown in a GTK callback passes it.
#include <cctype>
#include <cstdlib>

#include "common/utf8.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk/host.hpp"

namespace shell::gtk {

namespace {

// "velmorin" -> "*.[vV][eE][lL][mM][oO][rR][iI][nN]": file names match whatever their case.
std::string caseless_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += static_cast<char>(c);
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// The dialog's answer: null when nothing was chosen, else one path, or every path when the call
// asked for several.
common::Json chosen(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return paths.front();
  return paths;
}

// The paths that stand in for the user's choice under automation: VELMORIN_TEST_DIALOG_PATH,
// several separated by ':'; unset or empty means the user cancelled.
std::vector<std::string> test_dialog_paths() {
  std::vector<std::string> paths;
  const char* value = std::getenv("VELMORIN_TEST_DIALOG_PATH");
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view path = rest.substr(0, colon);
    if (!path.empty()) paths.emplace_back(path);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return paths;
}

// One open dialog on screen and the call it answers. Freed when the dialog answers.
struct OpenDialog {
  Reply reply;
  bool multiple;
  GtkFileChooserNative* chooser;
};

// A fault (no memory for the paths) is the call's rejection.
void open_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<OpenDialog> dialog(static_cast<OpenDialog*>(data));
  guarded([&] {
    try {
      std::vector<std::string> paths;
      if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog->chooser));
        std::unique_ptr<GSList, void (*)(GSList*)> owned(
            files, [](GSList* list) { g_slist_free_full(list, g_free); });
        for (GSList* f = files; f; f = f->next) {
          paths.push_back(common::lossy_utf8(static_cast<const char*>(f->data)));
        }
      }
      dialog->reply.resolve(chosen(paths, dialog->multiple));
    } catch (...) {
      dialog->reply.reject(fault_text(std::current_exception()));
    }
  });
  g_object_unref(dialog->chooser);
}

}  // namespace

// Each reads its own options object (open_options, message_options), whatever keys it holds.
Plugins Host::window_plugins() {
  static constexpr PluginRow<Host> WINDOW[] = {
      plugin<"dialog:open", open_dialog>(),
      plugin<"dialog:message", message_dialog>(),
      plugin<"webview:print", print>(),
  };
  Plugins plugins;
  add_plugins(plugins, WINDOW, *this);
  return plugins;
}

// Every option is read before anything is shown, so a mistyped one is refused the same way with
// or without automation.
void Host::open_dialog(Host& host, Call& call) {
  auto options = open_options(call);
  if (!options) return call.reply.reject(options.error());
  if (host.automation_) return call.reply.resolve(chosen(test_dialog_paths(), options->multiple));

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options->title && !options->title->empty() ? options->title->c_str() : nullptr,
      host.window_ ? GTK_WINDOW(host.window_) : nullptr,
      options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options->multiple);
  for (const FileFilter& entry : options->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const std::string& extension : entry.extensions) {
      gtk_file_filter_add_pattern(filter, caseless_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  auto* pending = new OpenDialog{std::move(call.reply), options->multiple, chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(open_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Host::message_dialog(Host& host, Call& call) {
  auto options = message_options(call, host.context_.product_name);
  if (!options) return call.reply.reject(options.error());
  if (host.automation_) return call.reply.resolve(nullptr);
  GtkMessageType type = options->kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                        : options->kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(
      host.window_ ? GTK_WINDOW(host.window_) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", options->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options->title.c_str());
  auto* reply = new Reply(std::move(call.reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     guarded([&] { reply->resolve(nullptr); });
                   }),
                   reply);
  gtk_widget_show(dialog);
}

void Host::print(Host& host, Call& call) {
  if (host.automation_ || !host.view_) return call.reply.resolve(nullptr);
  // The print dialog runs a loop of its own: start it from the main loop, not from inside the
  // message handler.
  auto* pending = new std::pair<Host*, Reply>(&host, std::move(call.reply));
  g_idle_add(
      [](gpointer data) {
        std::unique_ptr<std::pair<Host*, Reply>> pending(
            static_cast<std::pair<Host*, Reply>*>(data));
        Host* host = pending->first;
        if (host->view_) {
          Owned<WebKitPrintOperation> operation(webkit_print_operation_new(host->view_));
          webkit_print_operation_run_dialog(operation.get(), GTK_WINDOW(host->window_));
        }
        guarded([&] { pending->second.resolve(nullptr); });
        return G_SOURCE_REMOVE;
      },
      pending);
}

}  // namespace shell::gtk
