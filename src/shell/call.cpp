// Replies and the argument decoder of one call.
#include "shell/call.hpp"

#include <limits>
#include <optional>

#include "common/found_value.hpp"
#include "common/utf8.hpp"

namespace shell {

// The first answer wins; later ones return here without effect.
void Reply::answer(Outcome outcome) {
  if (!sink_) return;
  // Repaired before the sink is taken: a fault here leaves the reply to answer NO_ANSWER.
  std::string& text = outcome ? *outcome : outcome.error();
  if (!common::valid_utf8(text)) text = common::lossy_utf8(text);
  // The member is cleared before the call, so the reply already counts as answered if the sink
  // throws or calls back into it.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(outcome));
}

// Does nothing once an answer was given. The catch-all is needed because an exception leaving a
// noexcept function ends the program.
void Reply::abandon() noexcept {
  if (!sink_) return;
  try {
    reject(std::string(NO_ANSWER));
  } catch (...) {
    sink_ = nullptr;  // no memory even for the rejection: WebKit answers
  }
}

namespace {

using common::Json;

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + common::found_value(value) + ", expected " + std::string(expected);
}

using Decoded = std::expected<void, std::string>;

// The overloads of `read` are chosen by the type of `out` and convert no JSON kind into another:
// the number 5 is not accepted as a string.
Decoded read(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Decoded read(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Decoded read(const Json& v, int64_t& out) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for them as
  // well, so this range check must come first. Otherwise 9223372036854775808, one past the
  // maximum, would wrap to a negative number. A value such as 1.0 is a float and is refused below.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected("invalid value: " + common::found_value(v) + ", expected i64");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "i64"));
  out = v.get<int64_t>();
  return {};
}

Decoded read(const Json& v, double& out) {
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}

Decoded read(const Json& v, Json& out) {
  out = v;
  return {};
}

template <class T>
Decoded read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const Json& element : v) {
    T item{};
    // The first bad element ends the whole read, and its error text does not give the position.
    // `decode` then discards the partly filled vector.
    if (auto ok = read(element, item); !ok) return ok;
    out.push_back(std::move(item));
  }
  return {};
}

Decoded read(const Json& v, std::map<std::string, Json>& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  out = v.get<std::map<std::string, Json>>();
  return {};
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string invalid_args(const Call& call, std::string_view key, std::string_view detail) {
  return invalid_args(call.command, key, detail);
}

template <class T>
std::expected<T, std::string> decode(const Json& value) {
  T out{};
  if (auto ok = read(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

template <class T>
std::expected<T, std::string> arg(const Call& call, std::string_view key) {
  // Arguments that are not an object are treated as having no keys. A null under an existing key
  // is not missing here: it goes to `read`, which refuses it for a string but accepts it for Json.
  auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (it == call.args.end()) {
    // For `query` without `params` the text reads: invalid args `params` for command `query`:
    // command query missing required key params.
    return std::unexpected(invalid_args(
        call, key, "command " + call.command + " missing required key " + std::string(key)));
  }
  auto value = decode<T>(*it);
  if (!value) return std::unexpected(invalid_args(call, key, value.error()));
  return value;
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const Call& call, std::string_view key) {
  auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  // A missing key and an explicit null both give nullopt, so a command cannot tell them apart. A
  // value of the wrong type is still an error.
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  auto value = decode<T>(*it);
  if (!value) return std::unexpected(invalid_args(call, key, value.error()));
  return std::move(*value);
}

// The types that the commands read.
#define VELMORIN_ARG_TYPE(T)                                                 \
  template std::expected<T, std::string> decode(const Json&);                \
  template std::expected<T, std::string> arg(const Call&, std::string_view); \
  template std::expected<std::optional<T>, std::string> optional_arg(const Call&, std::string_view);
// The templates are defined in this file, so each type used elsewhere must be instantiated here,
// or the program fails to link.
VELMORIN_ARG_TYPE(std::string)
VELMORIN_ARG_TYPE(bool)
VELMORIN_ARG_TYPE(int64_t)
VELMORIN_ARG_TYPE(double)
VELMORIN_ARG_TYPE(Json)
VELMORIN_ARG_TYPE(std::vector<Json>)
VELMORIN_ARG_TYPE(std::vector<int64_t>)
VELMORIN_ARG_TYPE(std::vector<std::string>)
using JsonMap = std::map<std::string, Json>;
// The alias is needed because the comma in the map type would split it into two macro arguments.
VELMORIN_ARG_TYPE(JsonMap)
#undef VELMORIN_ARG_TYPE

}  // namespace shell
