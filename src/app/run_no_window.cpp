// The start-up of a build made without the window (VELMORIN_WINDOW=OFF, as the sanitiser build
// is): the command-line jobs work, and asking for the window says that it is not there.
#include <cstdio>

#include "app/run.hpp"

namespace app {

// Says that this build has no window; status 2, as for a job called wrongly.
int run() {
  std::fputs(
      "this build of velmorin has no window (VELMORIN_WINDOW=OFF): it runs --selftest, --import "
      "and --sync\n",
      stderr);
  return 2;
}

}  // namespace app
