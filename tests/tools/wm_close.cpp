// wm_close <title> [--pid-only]: on the X display of $DISPLAY, finds the shown top-level window
// called <title> (its UTF-8 title, or its plain one when it has none) that takes the window
// manager's close request, prints the process id that the window names (_NET_WM_PID), and, unless
// --pid-only, asks it to close as a window manager does: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. Exit status 1 when no such window is found. The window tests run without a
// window manager, so this stands in for one.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "x_window.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--pid-only") != 0)) {
    std::fputs("usage: wm_close <title> [--pid-only]\n", stderr);
    return 2;
  }
  const std::string title = argv[1];
  const bool close = argc == 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("wm_close: cannot open the display\n", stderr);
    return 1;
  }
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  auto found = x_window::find(display, title);
  if (found) {
    std::printf("%lu\n", found->pid);
    if (close) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = found->window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, found->window, False, NoEventMask, &event);
      XSync(display, False);
    }
  }
  XCloseDisplay(display);
  return found ? 0 : 1;
}
