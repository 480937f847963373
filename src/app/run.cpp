#include "app/run.hpp"

#include <cstdio>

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
  Commands commands;
  return shell::run(std::move(*context), setup,
                    [&commands](shell::Call& call) { return commands.dispatch(call); });
}

}  // namespace app
