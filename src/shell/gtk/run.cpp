// shell::run: the display, the host, the event loop.
#include <cstdio>

#include "shell/gtk/host.hpp"

namespace shell {

int run(Context context, SetupHook setup, InvokeHandler invoke) {
  g_set_prgname(context.executable.c_str());
  g_set_application_name(context.product_name.c_str());
  // gtk_init_check reports a failure where gtk_init would end the process, so a display that
  // cannot be opened becomes status 101 before any host is built.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("failed to start the window: the display cannot be opened\n", stderr);
    return 101;
  }
  auto host = std::make_shared<gtk::Host>(std::move(context), std::move(setup), std::move(invoke));
  return host->run();
}

}  // namespace shell
