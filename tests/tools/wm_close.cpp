// wm_close <title> [--pid-only]: on the X display of $DISPLAY, finds the shown top-level window
// called <title> (its UTF-8 title, or its plain one when it has none) that takes the window
// manager's close request, prints the process id that the window names (_NET_WM_PID), and, unless
// --pid-only, asks it to close as a window manager does: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. Exit status 1 when no such window is found. The window tests run without a
// window manager, so this stands in for one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The value of a CARDINAL property of one item, when it has one.
std::optional<unsigned long> cardinal(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (data && type == XA_CARDINAL && format == 32 && items == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return value;
}

// The window's title as the desktop shows it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string title_of(Display* display, Window window, Atom net_wm_name, Atom utf8_string) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8_string, &type, &format,
                         &items, &after, &data) == Success &&
      data && type == utf8_string && format == 8) {
    title.assign(reinterpret_cast<char*>(data), items);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) title = name;
    if (name) XFree(name);
  }
  if (data) XFree(data);
  return title;
}

bool takes_delete(Display* display, Window window, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found |= protocols[i] == delete_window;
  XFree(protocols);
  return found;
}

}  // namespace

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
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);

  Window root = DefaultRootWindow(display);
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  int status = 1;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && status != 0; ++i) {
      Window window = children[i];
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, window, &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      bool named = title_of(display, window, net_wm_name, utf8_string) == title;
      if (!named || !takes_delete(display, window, delete_window)) continue;
      auto pid = cardinal(display, window, pid_atom);
      if (!pid) continue;
      std::printf("%lu\n", *pid);
      if (close) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
      }
      status = 0;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return status;
}
