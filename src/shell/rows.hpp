// What the tables of commands share, the page's own (app/command_table.hpp) and the shell's
// plug-in commands (router.cpp, gtk/plugins.cpp): a row names its command, its body and the keys
// of the body's arguments, in the order the body takes them. The keys are part of the row's type,
// and each table's row checks them against its body's parameters when it is built, so a row that
// names more or fewer keys than its body takes arguments fails the build.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shell/call.hpp"

namespace shell {

// A text as a template argument: a command's name, an argument's key.
template <size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Refuses, when a row is built, keys that do not match its body's arguments one for one.
template <size_t Keys, size_t Arguments>
constexpr void check_keys() {
  static_assert(Keys == Arguments, "a command's row names one key for each argument of its body");
}

namespace rows {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};

// One argument: a std::optional<T> may be left out or null (optional_arg), any other is required
// (arg).
template <class T>
std::expected<T, std::string> read_arg(const Call& call, std::string_view key) {
  if constexpr (Optional<T>::value) {
    return optional_arg<typename Optional<T>::Value>(call, key);
  } else {
    return arg<T>(call, key);
  }
}

template <class... Args, size_t... I>
std::expected<std::tuple<Args...>, std::string> read_args(
    const Call& call, const std::array<std::string_view, sizeof...(Args)>& keys,
    std::index_sequence<I...>) {
  std::tuple<std::expected<Args, std::string>...> read;
  std::string failure;
  // Read in order and stop at the first failure, as the page's arguments are read by key.
  const bool ok = ((std::get<I>(read) = read_arg<Args>(call, keys[I]),
                    std::get<I>(read) ? true : (failure = std::get<I>(read).error(), false)) &&
                   ...);
  if (!ok) return std::unexpected(failure);
  return std::tuple<Args...>(std::move(*std::get<I>(read))...);
}

}  // namespace rows

// Reads the arguments of the types Args under `keys`, in order; the first that cannot be read is
// the error, the text the page sees.
template <class... Args>
std::expected<std::tuple<Args...>, std::string> read_args(
    const Call& call, const std::array<std::string_view, sizeof...(Args)>& keys) {
  return rows::read_args<Args...>(call, keys, std::index_sequence_for<Args...>{});
}

// One row of a table of plug-in commands whose bodies share a `State` (what the plug-ins hold):
// Body(State&, Call&, Args...).
template <class State>
struct PluginRow {
  std::string_view name;  // "plugin:command"
  void (*run)(State& state, Call& call);
};

namespace rows {

template <class Body>
struct Plugin;
template <class S, class... Args>
struct Plugin<void (*)(S&, Call&, Args...)> {
  using State = S;
  using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
};

template <auto Body, Key... Keys, class... Args>
void run_plugin(typename Plugin<decltype(Body)>::State& state, Call& call, std::tuple<Args...>*) {
  auto read = read_args<Args...>(call, {Keys.view()...});
  if (!read) return call.reply.reject(read.error());
  std::apply([&](auto&&... values) { Body(state, call, std::move(values)...); }, std::move(*read));
}

}  // namespace rows

// The row of the plug-in command `Name`, whose body takes one argument for each key of `Keys`.
template <Key Name, auto Body, Key... Keys>
constexpr PluginRow<typename rows::Plugin<decltype(Body)>::State> plugin() {
  using P = rows::Plugin<decltype(Body)>;
  check_keys<sizeof...(Keys), std::tuple_size_v<typename P::Arguments>>();
  return {Name.view(), [](typename P::State& state, Call& call) {
            rows::run_plugin<Body, Keys...>(state, call,
                                            static_cast<typename P::Arguments*>(nullptr));
          }};
}

}  // namespace shell
