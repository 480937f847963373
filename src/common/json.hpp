// The JSON values the back end passes around.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace common {

// A free JSON value: objects are maps ordered by key in ascending byte order, each key once.
using Json = nlohmann::json;

// A record with fixed fields, written with its keys in declared order.
using Record = nlohmann::ordered_json;

// Compact JSON text: no white space, non-ASCII as UTF-8, ill-formed UTF-8 as U+FFFD.
template <class J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Pretty JSON text: two spaces a level, ": " between key and value, no final newline.
template <class J>
std::string pretty(const J& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace common
