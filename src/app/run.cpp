#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"

namespace app {

int run() {
  auto context = build_context(embedded_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  auto stopping = std::make_shared<Stopping>();
  Commands commands(4, stopping);
  int status = shell::run(
      std::move(*context), [stopping](shell::App& app) { return setup(app, stopping); },
      [&commands](shell::Call& call) { return commands.dispatch(call); });
  // The window has closed, and the page with it: of what it asked for, only its own writes are
  // still wanted (they run without the site), and nobody reads the answers any more. A job
  // blocked where no stop reaches (SQLite's busy wait) must not hold the process, so the process
  // ends here without unwinding: a transaction that a job has not committed is rolled back by
  // SQLite when the archive is next opened, and nothing else of the run needs tearing down.
  stopping->stop(std::chrono::steady_clock::now() + STOP_GRACE);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app
