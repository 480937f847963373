// Writing a declared record (json/declare.hpp) as JSON: the same table of fields that reads it
// gives the keys and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "json/declare.hpp"

namespace json {

template <Declared R>
common::Record to_record(const R& record);

namespace detail {

// One member's value: numbers and strings as they are, none as null, a list as an array, a
// declared record as an object. Declared first, so that each may hold any of the others.
template <class T>
common::Record value(const std::optional<T>& v);
template <class T>
common::Record value(const std::vector<T>& v);
template <Declared R>
common::Record value(const R& v);

inline common::Record value(int64_t v) { return v; }
inline common::Record value(uint64_t v) { return v; }
inline common::Record value(const std::string& v) { return v; }
template <class T>
common::Record value(const std::optional<T>& v) {
  return v ? value(*v) : common::Record(nullptr);
}
template <class T>
common::Record value(const std::vector<T>& v) {
  common::Record out = common::Record::array();
  for (const auto& element : v) out.push_back(value(element));
  return out;
}
template <Declared R>
common::Record value(const R& v) {
  return to_record(v);
}

}  // namespace detail

// `record` as a JSON object whose keys stand in declared order, every field written (an absent
// optional as null).
template <Declared R>
common::Record to_record(const R& record) {
  common::Record out = common::Record::object();
  std::apply(
      [&](const auto&... f) { ((out[std::string(f.key)] = detail::value(record.*f.member)), ...); },
      Declaration<R>::fields);
  return out;
}

}  // namespace json
