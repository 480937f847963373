// The application context and the first start-up's setup and reads.
#include "app/context.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "app/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

TEST(Context, IdentityWindowPolicyAndIcon) {
  // The array is named so that its address can be compared below: the context points at the
  // caller's assets and does not copy them, so they must outlive it.
  const shell::Asset files[] = {{"/index.html", {}}};
  shell::Context c = app::make_context({files, "'sha256-x'"});
  EXPECT_EQ(c.product_name, "Velmorin");
  EXPECT_EQ(c.executable, "velmorin");
  // The version appears twice, here and in `package`, and both must change together.
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.identifier, "org.velmorin.Velmorin");
  EXPECT_EQ(c.package.version, "0.1.2");
  EXPECT_EQ(c.package.package_name, "velmorin");
  EXPECT_EQ(c.package.description, "Velmorin — the archive offline, on the desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Velmorin");
  EXPECT_EQ(std::tuple(c.window.width, c.window.height, c.window.min_width, c.window.min_height),
            std::tuple(1100, 820, 480, 480));
  // The policy names no `script-src`, so scripts fall under `default-src 'self'`. The script hash
  // is not part of this text; it travels separately in `assets`.
  EXPECT_EQ(
      c.csp,
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src "
      "'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'");
  EXPECT_EQ(c.assets.files.data(), files);
  EXPECT_EQ(c.assets.script_hash, "'sha256-x'");

  // 32 × 32 pixels of 4 bytes make 4096. The loop below indexes up to byte 4095, so a wrong size
  // has to end the test here.
  ASSERT_EQ(c.icon.rgba.size(), 4096u);
  EXPECT_EQ(std::tuple(c.icon.width, c.icon.height), std::tuple(32u, 32u));
  std::set<unsigned char> greys;
  // Each step of 4 is one pixel: equal red, green and blue make it a grey, and an alpha of 0xFF
  // makes it opaque.
  for (size_t i = 0; i < 4096; i += 4) {
    EXPECT_EQ(c.icon.rgba[i], c.icon.rgba[i + 1]);
    EXPECT_EQ(c.icon.rgba[i], c.icon.rgba[i + 2]);
    EXPECT_EQ(c.icon.rgba[i + 3], 0xFF);
    greys.insert(c.icon.rgba[i]);
  }
  EXPECT_EQ(greys.size(), 2u);  // a figure and its field
}

TEST(Context, PermissionTable) {
  shell::Permissions p = app::make_context({}).permissions;
  // 136 is the sum of the counts per plugin below, and the last test of this file repeats it, so a
  // grant added or removed changes all three places.
  EXPECT_EQ(p.allowed.size(), 136u);
  EXPECT_TRUE(p.denied.empty());
  EXPECT_FALSE(p.check_own_commands);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : p.allowed) {
    // The plugin is the part before the colon, so `app:version` counts under `app`.
    ++per_plugin[name.substr(0, name.find(':'))];
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local) << name;
    // The label must equal the window's label in the context, `main`, or the grants would apply to
    // no window.
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(grants[0].webviews.empty()) << name;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 2},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 41},
                                                    {"webview", 5},
                                                    {"window", 28}}));
  for (const char* used : {"app:version", "dialog:open", "dialog:message", "event:listen",
                           "event:unlisten", "webview:print", "updater:check_for_updates"}) {
    EXPECT_TRUE(p.allowed.contains(used)) << used;
  }
  // These names are absent from `allowed`, and `denied` is empty, so their absence is the table's
  // only mark of refusal.
  for (const char* refused : {"dialog:save", "window:set_title", "window:close", "app:exit",
                              "updater:ping", "webview:create_webview", "app:app_hide"}) {
    EXPECT_FALSE(p.allowed.contains(refused)) << refused;
  }
}

// The context thread's name is one the system takes (threads with longer names are not started).
TEST(Context, BuiltOnItsOwnThread) {
  auto built = app::build_context({});
  ASSERT_TRUE(built) << built.error();
  // The thread must hand back what a direct call gives, so the two are compared.
  EXPECT_EQ(built->identifier, app::make_context({}).identifier);
  EXPECT_EQ(built->permissions.allowed.size(), 136u);
}

}  // namespace
