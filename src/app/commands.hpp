// The page's commands and the dispatcher that routes a call to them.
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

  // Takes one call of the page. A command that runs on the main thread is answered before it
  // returns; every other moves into a task on the runtime, which reads the arguments, does the
  // work and answers; a writing command's place in the write lock's line is drawn here, so the
  // writes land in the order of the calls. Returns false, leaving the call untouched, for a name
  // that is no command. Once the run is stopping, a call is dropped unanswered.
  bool dispatch(shell::Call& call);

 private:
  Runtime& runtime();

  unsigned workers_;
  std::shared_ptr<Stopping> stopping_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace app
