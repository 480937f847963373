#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/archive.hpp"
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
  std::shared_ptr<Archive> archive;
  Commands commands(stopping);
  int status = shell::run(
      std::move(*context),
      [stopping, &archive](shell::App& app) {
        auto done = setup(app, stopping);
        archive = app.state<Archive>();
        return done;
      },
      [&commands](shell::Call& call) { return commands.dispatch(call); });
  // The window has closed, and the page with it: of what it asked for, only its own writes are
  // still wanted (they run without the site), and nobody reads the answers any more. A job
  // blocked where no stop reaches (SQLite's busy wait) must not hold the process, so the process
  // ends here without unwinding: what such a job has not committed is rolled back by SQLite when
  // the archive is next opened, and the page's writes it held up are in the journal.
  end_run(*stopping, archive.get(), std::chrono::steady_clock::now() + STOP_GRACE);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app
