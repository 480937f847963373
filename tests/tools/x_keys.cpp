// x_keys <title> <key> <count> <gap-ms> [--shift]: on the X display of $DISPLAY, gives the keyboard
// focus to the shown top-level window called <title> and presses the key named <key> (an X key
// symbol name: Tab, End, Return...) <count> times, <gap-ms> milliseconds apart, with Shift held
// when asked: real key events through the XTEST extension, which reach the window as a keyboard's
// do (a key held down repeats about 25 times a second). The window tests run without a window
// manager and a keyboard, so this stands in for both. Exit status 1 when no such window is found
// or the display has no XTEST.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "x_window.hpp"

int main(int argc, char** argv) {
  const bool shift = argc == 6 && std::strcmp(argv[5], "--shift") == 0;
  if (argc != 5 && !shift) {
    std::fputs("usage: x_keys <title> <key> <count> <gap-ms> [--shift]\n", stderr);
    return 2;
  }
  const std::string title = argv[1];
  const KeySym symbol = XStringToKeysym(argv[2]);
  const int count = std::atoi(argv[3]);
  const int gap_ms = std::atoi(argv[4]);
  if (symbol == NoSymbol || count < 0 || gap_ms < 0) {
    std::fputs("x_keys: no such key, or a negative count or gap\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("x_keys: cannot open the display\n", stderr);
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  auto found = x_window::find(display, title);
  if (!found || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fputs(found ? "x_keys: the display has no XTEST\n" : "x_keys: no such window\n", stderr);
    XCloseDisplay(display);
    return 1;
  }
  XSetInputFocus(display, found->window, RevertToParent, CurrentTime);
  XSync(display, False);
  const KeyCode key = XKeysymToKeycode(display, symbol);
  const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
  for (int i = 0; i < count; ++i) {
    if (shift) XTestFakeKeyEvent(display, shift_key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_key, False, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
