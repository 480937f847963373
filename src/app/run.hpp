// The windowed application's start-up.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "app/runtime.hpp"
#include "shell/shell.hpp"

namespace app {

// Builds the application context on its own thread, then runs the window until it closes, and
// ends the process within STOP_GRACE of that (status 0; 101 when the setup hook fails): what has
// not started is dropped, what runs is asked to stop and waited for until then, and whatever still
// runs ends with the process, SQLite rolling back what it had not committed. Returns only when the
// context cannot be built: 101. A build without the window (VELMORIN_WINDOW=OFF) says so on
// standard error and returns 2.
int run();

// How long the end of a windowed run waits for its jobs to stop on their own.
inline constexpr std::chrono::milliseconds STOP_GRACE{1000};

// The setup hook: resolves the data directory, creates or migrates the archive there and hands
// the managed state to the shell; starts the first-run import, which stops with `stopping`. Main
// thread.
std::expected<void, std::string> setup(
    shell::App& app, std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>());

}  // namespace app
