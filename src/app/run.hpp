// The windowed application's start-up.
#pragma once

#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace app {

// Builds the application context on its own thread, then runs the window until it closes.
// Returns the exit status: 101 when the context cannot be built or the setup hook fails.
int run();

// The setup hook: resolves the data directory, creates or migrates the archive there and hands
// the managed state to the shell. Main thread.
std::expected<void, std::string> setup(shell::App& app);

}  // namespace app
