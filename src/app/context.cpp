#include "app/context.hpp"

#include <pthread.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "common/thread.hpp"
#include "common/version.hpp"

namespace app {

namespace {

constexpr uint32_t ICON_SIZE = 32;

// The default window icon: a light "V" on a dark grey field, fully opaque, kept as raw RGBA.
constexpr std::array<unsigned char, ICON_SIZE * ICON_SIZE * 4> make_icon() {
  std::array<unsigned char, ICON_SIZE * ICON_SIZE * 4> px{};
  for (uint32_t y = 0; y < ICON_SIZE; ++y) {
    for (uint32_t x = 0; x < ICON_SIZE; ++x) {
      // Two strokes from the top corners to the bottom centre, three pixels wide, rows 6 to 25.
      bool figure = false;
      if (y >= 6 && y <= 25) {
        int left = 6 + static_cast<int>((y - 6) * 9 / 19);
        int right = 25 - static_cast<int>((y - 6) * 9 / 19);
        int ix = static_cast<int>(x);
        figure = (ix >= left && ix < left + 3) || (ix > right - 3 && ix <= right);
      }
      unsigned char grey = figure ? 0xE6 : 0x2E;
      size_t at = (y * ICON_SIZE + x) * 4;
      px[at] = px[at + 1] = px[at + 2] = grey;
      px[at + 3] = 0xFF;
    }
  }
  return px;
}

constexpr auto ICON = make_icon();

// "MAJOR.MINOR.PATCH" with no pre-release or build part.
bool is_semver(std::string_view text) {
  int parts = 0;
  while (true) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    ++parts;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (text.empty()) return parts == 3;
    if (text.front() != '.') return false;
    text.remove_prefix(1);
  }
}

// The permission table's grants, by plug-in: the one capability of local content in window `main`
// (each plug-in's default set, the dialog's `open` and `message`, the webview's `print`), written
// out as the commands those sets name. It passes the permission check only; most names are
// commands of plug-ins this shell does not have, and a call of one is answered "Command {command}
// not found". The plug-in commands that exist are the rows of the shell's tables (CORE in
// shell/router.cpp, the window's in shell/gtk/plugins.cpp); the page calls app:version,
// dialog:open, dialog:message, event:listen, event:unlisten, updater:check_for_updates and
// webview:print.
struct Granted {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

const Granted CAPABILITY[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"dialog", {"message", "open"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "print", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"updater",
     {"allowed_channels",
      "automatically_checks_for_updates",
      "automatically_downloads_updates",
      "can_check_for_updates",
      "check_for_update_information",
      "check_for_updates",
      "check_for_updates_in_background",
      "clear_feed_url_from_user_defaults",
      "current_version",
      "decryption_password",
      "feed_parameters",
      "feed_url",
      "feed_url_override",
      "http_headers",
      "last_found_update",
      "last_update_check_date",
      "may_check_for_updates_config",
      "reset_update_cycle",
      "reset_update_cycle_after_short_delay",
      "sends_system_profile",
      "session_in_progress",
      "set_allowed_channels",
      "set_automatically_checks_for_updates",
      "set_automatically_downloads_updates",
      "set_decryption_password",
      "set_feed_parameters",
      "set_feed_url",
      "set_feed_url_override",
      "set_http_headers",
      "set_may_check_for_updates_config",
      "set_sends_system_profile",
      "set_should_download_release_notes",
      "set_should_proceed_with_update",
      "set_should_relaunch_application",
      "set_update_check_interval",
      "set_user_agent_string",
      "should_download_release_notes",
      "should_proceed_with_update",
      "should_relaunch_application",
      "update_check_interval",
      "user_agent_string"}},
};

// Every grant: the application's own pages in the window `main`.
shell::Permissions permissions() {
  shell::Permissions table;
  const shell::Grant grant{true, {}, {"main"}, {}};
  for (const Granted& plugin : CAPABILITY) {
    for (std::string_view command : plugin.commands) {
      table.allowed[std::string(plugin.plugin) + ":" + std::string(command)] = {grant};
    }
  }
  return table;
}

}  // namespace

shell::Context make_context(shell::AssetTable assets) {
  if (!is_semver(common::VERSION))
    throw std::logic_error("the built-in version is not a semantic version");
  shell::Context context;
  context.product_name = "Velmorin";
  context.executable = "velmorin";
  context.version = common::VERSION;
  context.identifier = IDENTIFIER;
  context.package = {"Velmorin", std::string(common::VERSION), "The Velmorin developers",
                     "Velmorin — the archive offline, on the desktop", "velmorin"};
  context.window = {"main", "index.html", "Velmorin", 1100, 820, 480, 480};
  context.csp = CSP;
  context.icon = {ICON, ICON_SIZE, ICON_SIZE};
  context.permissions = permissions();
  context.assets = assets;
  return context;
}

std::expected<shell::Context, std::string> build_context(shell::AssetTable assets) {
  constexpr size_t STACK_SIZE = 8 * 1024 * 1024;
  std::optional<shell::Context> context;
  pthread_t thread;
  bool started = common::start_thread(
      STACK_SIZE, std::string(CONTEXT_THREAD), false,
      [&] {
        try {
          context = make_context(assets);
        } catch (...) {
          // Left empty: the caller reports the failure.
        }
      },
      &thread);
  if (!started) {
    return std::unexpected(
        std::string("failed to spawn the application context thread with an 8 MiB stack"));
  }
  pthread_join(thread, nullptr);
  if (!context) {
    return std::unexpected(std::string("failed to create the generated application context"));
  }
  return std::move(*context);
}

}  // namespace app
