// The application handle: directories, events, managed state.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "shell/app.hpp"

namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string before the change, since `setenv` and `unsetenv` may
  // invalidate the pointer `getenv` returned. A null `value` unsets the variable, while "" sets it
  // to empty.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty `old_` means the variable was not set before, so it is unset again rather than left
  // as an empty string.
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a pointer, not a copy, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppHandle, DataDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/org.test.App"},
      {"relative", "/home/u", "/home/u/.local/share/org.test.App"},
      {"", "/home/u", "/home/u/.local/share/org.test.App"},
      {nullptr, "/home/u", "/home/u/.local/share/org.test.App"},
      {nullptr, nullptr, "unknown path"},
      {nullptr, "relative", "unknown path"},
  };
  shell::App app("org.test.App", nullptr);
  // One `app` serves all rows, so the directory has to be worked out from the environment at the
  // time of the call, not when the handle is built. The guards end with each pass, and the next
  // row starts from the original environment.
  for (const Case& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    auto dir = app.app_data_dir();
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.want)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(AppHandle, ResourceDirectoryBesideTheExecutable) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // Checked before the cast below, which would turn a failed call's -1 into a huge length.
  // `readlink` writes no terminator, so `n` is the one record of where the path ends.
  ASSERT_GT(n, 0);
  std::filesystem::path self(std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(shell::App("x", nullptr).resource_dir().value(), self.parent_path() / "resources");
}

// Installed, the executable is in a `bin` directory and its resources under share/; anywhere
// else (the build directory) they are beside it.
TEST(AppHandle, ResourcesOfTheExecutable) {
  struct Case {
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/local/bin/velmorin", "/usr/local/share/velmorin"},
      {"/tmp/prefix/bin/velmorin", "/tmp/prefix/share/velmorin"},
      {"/bin/velmorin", "/share/velmorin"},
      {"/work/build/velmorin", "/work/build/resources"},
      {"/work/bin2/velmorin", "/work/bin2/resources"},
      {"/work/bin/build/velmorin", "/work/bin/build/resources"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::resources_of(c.exe).string(), c.want) << c.exe;
}

TEST(AppHandle, EventsAndStateAreSharedByEveryCopy) {
  std::vector<std::pair<std::string, common::Json>> sent;
  std::mutex mutex;
  shell::App app("x", [&](const std::string& event, const common::Json& payload) {
    std::lock_guard lock(mutex);
    sent.emplace_back(event, payload);
  });
  shell::App copy = app;
  // The thread emits through its own copy of the handle. After `join` nothing else writes to
  // `sent`, so the checks below read it without the lock.
  std::thread([copy] { copy.emit("archive-changed", nullptr); }).join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "archive-changed");
  EXPECT_TRUE(sent[0].second.is_null());

  EXPECT_EQ(copy.state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
  // State is kept by type, and the first value stays: the second `int` is refused and 7 is still
  // there.
  EXPECT_FALSE(copy.manage(std::make_shared<int>(8)));
  EXPECT_EQ(*copy.state<int>(), 7);
  EXPECT_EQ(app.state<std::string>(), nullptr);
}

}  // namespace
