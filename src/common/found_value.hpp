// How the readers name a value they found where another was due, in their messages
// ("invalid type: floating point `1.5`, expected i64").
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace common {

// The double `v` in the shortest digits that read back as `v`, written out positionally (never
// with an exponent) and always with a point: 1e300 is a 1, 300 zeros and ".0"; -0 is "-0.0".
std::string positional(double v);

// `s` in double quotes with the quote, the backslash and control characters escaped the way the
// messages show a found string: \" \\ \t \r \n \0, other controls (C0, DEL, C1) as \u{1b};
// every other character stands as it is.
std::string quoted(std::string_view s);

// The found-value text of a free JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string found_value(const Json& value);

}  // namespace common
