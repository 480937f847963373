/*
 * Decides whether a command may run by matching the call's origin, window and webview against glob
 * patterns in two tables keyed by full command name. The denied table is searched first, so one
 * matching denial outweighs any number of allowing grants. A command that neither table names is
 * refused.
 */
#include "shell/acl.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace shell {

namespace {

// With flags 0, `*` also matches `/`, so one star can span several path segments of an address.
bool glob(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

bool matches(const Grant& grant, const Origin& origin, std::string_view window,
             std::string_view webview) {
  if (grant.local != origin.local) return false;
  if (!origin.local && !glob(grant.url, origin.url)) return false;
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob(p, label); });
  };
  // Either label is enough; a grant with both lists empty matches nothing.
  return any(grant.webviews, webview) || any(grant.windows, window);
}

bool granted(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
             std::string_view full_name, const Origin& origin, std::string_view window,
             std::string_view webview) {
  auto it = table.find(full_name);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Grant& g) { return matches(g, origin, window, webview); });
}

}  // namespace

bool permitted(const Permissions& permissions, std::string_view full_name, const Origin& origin,
               std::string_view window, std::string_view webview) {
  if (granted(permissions.denied, full_name, origin, window, webview)) return false;
  return granted(permissions.allowed, full_name, origin, window, webview);
}

}  // namespace shell
