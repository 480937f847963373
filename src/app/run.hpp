// The windowed application's start-up.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/runtime.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"
#include "shell/shell.hpp"

namespace app {

// Builds the application context on its own thread, then runs the window until it closes, and
// ends the process within STOP_GRACE of that (status 0; 101 when the setup hook fails): work that
// needs the site and has not started is dropped, and what runs is asked to stop at its next step;
// the short local writes the page asked for run to their end in their order, a send that has not
// reached the site being queued in the outbox; all of it is waited for until then, and whatever
// still runs ends with the process, SQLite rolling back what it had not committed. Returns only
// when the context cannot be built: 101. A build without the window (VELMORIN_WINDOW=OFF) says so
// on standard error and returns 2.
int run();

// How long the end of a windowed run waits for its jobs to stop on their own.
inline constexpr std::chrono::milliseconds STOP_GRACE{1500};

// How the first-run import imports the shipped archive: pack::import, or a test's stand-in.
using PackImport = std::function<std::expected<pack::Imported, std::string>(
    db::Connection& conn, std::string_view bytes, std::stop_token stop)>;

// The setup hook: resolves the data directory, creates or migrates the archive there and hands
// the managed state to the shell; starts the first-run import, which stops with `stopping`. Main
// thread. A failure carries, beside its error, the notice that tells the user what failed, the
// archive's path and that the archive was not changed.
std::expected<void, shell::SetupFailure> setup(
    shell::App& app, std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>(),
    PackImport import = pack::import);

}  // namespace app
