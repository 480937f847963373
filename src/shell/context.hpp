// The application context: everything the shell is built from, fixed at build time. Plain
// records; the embedded page's bytes live in static storage and are never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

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

}  // namespace shell
