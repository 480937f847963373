#include "app/run.hpp"

#include <cstdio>

#include "app/assets.hpp"
#include "app/context.hpp"

namespace app {

int run() {
  auto context = build_context(embedded_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  return shell::run(std::move(*context), setup, invoke_handler);
}

}  // namespace app
