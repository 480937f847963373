// The form of a row of the page's command table (commands.cpp): the command's name, what the end
// of the run does with its work, its body, and the keys under which the page passes the body's
// arguments. The keys are part of the row's type, and the row is checked against its body's
// parameters when it is built: a row that names fewer keys, or more, than its body takes arguments
// fails the build. Whether a command uses the archive follows from its body too: a body that takes
// the Archive gets it, looked up when the call comes, and one that does not cannot reach it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/archive.hpp"
#include "app/pending.hpp"
#include "app/runtime.hpp"
#include "shell/call.hpp"

namespace app {

// What a command's body works with. The body runs on the main thread when the call comes: it
// reads nothing slow, and hands its work to the runtime's blocking threads, the archive's reads
// or its write line, which answer the call.
struct Job {
  Runtime& runtime;
  shell::Call& call;
  AtEnd at_end;
  // Set when the body takes the Archive: what a job handed on keeps alive.
  std::shared_ptr<Archive> archive;
  // A command whose work the end of the run finishes (AtEnd::finish): its write, entered when the
  // call came, which the body hands on to the job that applies it.
  PendingWrites::Entry pending;
};

// A text as a template argument: a command's name, an argument's key.
template <size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The parameters of a body: Body(Job&, Args...) or Body(Job&, Archive&, Args...).
template <class Body>
struct Signature;
template <class... Args>
struct Signature<void (*)(Job&, Args...)> {
  using Arguments = std::tuple<Args...>;
  static constexpr bool archive = false;
};
template <class... Args>
struct Signature<void (*)(Job&, Archive&, Args...)> {
  using Arguments = std::tuple<Args...>;
  static constexpr bool archive = true;
};

// The shell's answer when the managed archive is not there.
inline std::string state_missing(const shell::Call& call) {
  return "state not managed for field `archive` on command `" + call.command + "`";
}

// One row: `run` looks up the archive when the body takes it, enters the write when the end of
// the run must finish it, reads the arguments in order (the first that cannot be read is the
// call's rejection) and runs the body.
struct Command {
  std::string_view name;
  AtEnd at_end;
  void (*run)(Job& job);
};

namespace table {

template <class T>
using Value = std::remove_cvref_t<T>;

template <auto Body, AtEnd End, Key... Keys, size_t... I>
void run(Job& job, std::index_sequence<I...>) {
  using S = Signature<decltype(Body)>;
  using Arguments = typename S::Arguments;
  if constexpr (S::archive) {
    job.archive = job.call.app.state<Archive>();
    if (!job.archive) return job.call.reply.reject(state_missing(job.call));
    if constexpr (End == AtEnd::finish) {
      job.pending = PendingWrites::enter(job.archive->pending, job.call.command, job.call.args);
    }
  }
  std::tuple<std::expected<Value<std::tuple_element_t<I, Arguments>>, std::string>...> read;
  std::string failure;
  // Read in order and stop at the first failure, as the page's arguments are read by key.
  const bool ok = ((std::get<I>(read) = shell::arg<Value<std::tuple_element_t<I, Arguments>>>(
                        job.call, Keys.view()),
                    std::get<I>(read) ? true : (failure = std::get<I>(read).error(), false)) &&
                   ...);
  if (!ok) return job.call.reply.reject(failure);
  if constexpr (S::archive) {
    Body(job, *job.archive, std::move(*std::get<I>(read))...);
  } else {
    Body(job, std::move(*std::get<I>(read))...);
  }
}

template <auto Body, AtEnd End, Key... Keys>
void run(Job& job) {
  run<Body, End, Keys...>(job, std::index_sequence_for<decltype(Keys)...>{});
}

}  // namespace table

// The row of the command `Name`, whose body takes one argument for each key of `Keys`, in order.
template <Key Name, auto Body, AtEnd End, Key... Keys>
constexpr Command row() {
  using Arguments = typename Signature<decltype(Body)>::Arguments;
  static_assert(sizeof...(Keys) == std::tuple_size_v<Arguments>,
                "a command's row names one key for each argument of its body");
  return {Name.view(), End, &table::run<Body, End, Keys...>};
}

}  // namespace app
