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
// needs the site and has not started is dropped, and what runs is asked to stop at once (a
// synchronisation, an import or a download gives the archive back within moments, rolling back
// what it had not committed); the local writes the page asked for run to their end in their order,
// a send that has not reached the site being queued in the outbox; all of it is waited for until
// then (end_run). Returns only when the context cannot be built: 101. A build without the window
// (VELMORIN_WINDOW=OFF) says so on standard error and returns 2.
int run();

// How long the end of a windowed run waits for its jobs to stop on their own.
inline constexpr std::chrono::milliseconds STOP_GRACE{1500};

class Archive;

// The end of a windowed run whose window has closed: asks every job to stop, and waits until those
// it waits for have ended or `deadline` has passed; then the page's writes that were not applied
// by then (another program held the archive's lock, say) are saved in the journal beside the
// archive, and the next start applies them (app/pending.hpp). `archive` is null when the setup
// failed.
void end_run(Stopping& stopping, Archive* archive, std::chrono::steady_clock::time_point deadline);

// How the first-run import imports the shipped archive: pack::import, or a test's stand-in.
using PackImport = std::function<std::expected<pack::Imported, std::string>(
    db::Connection& conn, std::string_view bytes, std::stop_token stop)>;

// The setup hook: resolves the data directory, creates or migrates the archive there and hands
// the managed state to the shell, whose jobs stop with `stopping`; puts the journal of the last
// run and the first-run import first in its write line. Main thread. A failure carries, beside its
// error, the notice that tells the user what failed, the archive's path and that the archive was
// not changed.
std::expected<void, shell::SetupFailure> setup(
    shell::App& app, std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>(),
    PackImport import = pack::import);

}  // namespace app
