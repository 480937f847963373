// The application's window on an X display, found as a window manager finds it: for the window
// tests' stand-ins for a window manager (wm_close) and for a keyboard (x_keys).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace x_window {

// The value of a CARDINAL property of one item, when it has one.
inline std::optional<unsigned long> cardinal(Display* display, Window window, Atom property) {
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
inline std::string title_of(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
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

// Whether the window takes the window manager's close request (WM_DELETE_WINDOW).
inline bool takes_delete(Display* display, Window window) {
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found |= protocols[i] == delete_window;
  XFree(protocols);
  return found;
}

// A shown top-level window and the process id that it names (_NET_WM_PID).
struct Found {
  Window window;
  unsigned long pid;
};

// The shown top-level window called `title` that takes the close request and names its process,
// or none.
inline std::optional<Found> find(Display* display, const std::string& title) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display);
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Found> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Window window = children[i];
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
      continue;
    }
    if (title_of(display, window) != title || !takes_delete(display, window)) continue;
    if (auto pid = cardinal(display, window, pid_atom)) found = Found{window, *pid};
  }
  if (children) XFree(children);
  return found;
}

}  // namespace x_window
