// The page's commands and the dispatcher that routes a call to them.
#pragma once

#include <memory>

#include "app/runtime.hpp"
#include "shell/call.hpp"

namespace app {

// The invoke handler of the windowed run. Owns the runtime of the commands' blocking work,
// created at the first call. Lives for the whole run; `dispatch` is called on the main thread only.
class Commands {
 public:
  // `stopping` ends the run: from then on no call is taken, the work that has not started is
  // dropped but for the page's local writes, and what runs sees the stop.
  explicit Commands(std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>())
      : stopping_(std::move(stopping)) {}

  // Takes one call of the page: reads its arguments and answers at once, or hands its work to a
  // blocking thread, the archive's reads or its write line, which answer it. The dispatcher posts
  // a write to the line as the call comes, an import too (its file read meanwhile), so they land
  // in the order of the calls; a command that fetches from the site first, or a send that reads
  // its attachments, takes its place once it has what it writes.
  // Returns false, leaving the call untouched, for a name that is no command. Once the run is
  // stopping, a call is answered NO_ANSWER (shell/call.hpp) and nothing runs.
  bool dispatch(shell::Call& call);

 private:
  Runtime& runtime();

  std::shared_ptr<Stopping> stopping_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace app
