// The thirteen commands of the page and the dispatcher that routes a call to them.
#pragma once

#include <memory>

#include "app/runtime.hpp"
#include "shell/call.hpp"

namespace app {

// The invoke handler of the windowed run. Owns the runtime of the asynchronous commands, created
// at the first of them. Lives for the whole run; `dispatch` is called on the main thread only.
class Commands {
 public:
  // `stopping` ends the run: the runtime drops what has not started and its jobs see the stop.
  explicit Commands(unsigned workers = 4,
                    std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>())
      : workers_(workers), stopping_(std::move(stopping)) {}

  // Takes one call of the page. `selftest` and `windows_check_for_updates` are answered before it
  // returns; the eleven others, `query` among them, move into a task on the runtime, which reads
  // the arguments, does the work and answers. Returns false, leaving the call untouched, for any
  // other name.
  bool dispatch(shell::Call& call);

 private:
  Runtime& runtime();

  unsigned workers_;
  std::shared_ptr<Stopping> stopping_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace app
