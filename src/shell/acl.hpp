// The permission check of plug-in commands (and of the program's own commands from a page that is
// not the application's).
#pragma once

#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

// Where a call comes from: the application's own pages, or another address.
struct Origin {
  bool local = true;
  std::string url;  // the page's address
};

// True when `full_name` ("dialog:open") may be called from `origin` by the window labelled
// `window` whose view is labelled `webview`: no matching grant among the denied commands, and at
// least one among the allowed.
bool permitted(const Permissions& permissions, std::string_view full_name, const Origin& origin,
               std::string_view window, std::string_view webview);

}  // namespace shell
