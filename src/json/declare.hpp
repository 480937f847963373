// How a record declares its JSON form: once, as a table of fields (key, member, required /
// optional / defaulted) in declared order, from which the reader (json/reader.hpp) reads it and
// to_record (json/write.hpp) writes it. The site's records are declared in records.cpp; a module
// declares its own reports where it writes them.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

namespace json {

// One field of a record: its JSON key and the member it fills. The member's type gives the
// field's kind: int64_t ("i64"), std::string ("a string"), std::vector ("a sequence"), a declared
// record, or std::optional of one of these (absent or null reads as none). A record that is only
// written may also hold uint64_t counts.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool defaulted;  // absent: the member keeps its default value; null is still refused
};

// A field that must be present, unless its member is an optional.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}

// A field that may be absent, its member then keeping its default value.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, true};
}

// Specialised once per record with `static constexpr std::string_view name` and
// `static constexpr std::tuple fields` in declared order.
template <class R>
struct Declaration;

// A record whose Declaration has been given.
template <class R>
concept Declared = requires {
  Declaration<R>::fields;
};

// Whether a member's type is an optional (a field that may be absent or null).
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

}  // namespace json
