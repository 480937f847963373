// The form of a row of the page's command table (commands.cpp): the command's name, what the end
// of the run does with its work, its body, and the keys under which the page passes the body's
// arguments. The keys are part of the row's type, and the row is checked against its body's
// parameters when it is built (shell/rows.hpp): a row that names fewer keys, or more, than its body
// takes arguments fails the build. Whether a command uses the archive follows from its body too: a
// body that takes the Archive gets it, looked up when the call comes, and one that does not cannot
// reach it.
#pragma once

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
#include "shell/rows.hpp"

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

// The parameters of a body: Body(Job&, Args...) or Body(Job&, Archive&, Args...).
template <class Body>
struct Signature;
template <class... Args>
struct Signature<void (*)(Job&, Args...)> {
  using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
  static constexpr bool archive = false;
};
template <class... Args>
struct Signature<void (*)(Job&, Archive&, Args...)> {
  using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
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

template <auto Body, AtEnd End, shell::Key... Keys, class... Args>
void run(Job& job, std::tuple<Args...>*) {
  using S = Signature<decltype(Body)>;
  if constexpr (S::archive) {
    job.archive = job.call.app.state<Archive>();
    if (!job.archive) return job.call.reply.reject(state_missing(job.call));
    if constexpr (End == AtEnd::finish) {
      job.pending = PendingWrites::enter(job.archive->pending, job.call.command, job.call.args);
    }
  }
  auto read = shell::read_args<Args...>(job.call, {Keys.view()...});
  if (!read) return job.call.reply.reject(read.error());
  std::apply(
      [&](auto&&... values) {
        if constexpr (S::archive) {
          Body(job, *job.archive, std::move(values)...);
        } else {
          Body(job, std::move(values)...);
        }
      },
      std::move(*read));
}

}  // namespace table

// The row of the command `Name`, whose body takes one argument for each key of `Keys`, in order.
template <shell::Key Name, auto Body, AtEnd End, shell::Key... Keys>
constexpr Command row() {
  using Arguments = typename Signature<decltype(Body)>::Arguments;
  shell::check_keys<sizeof...(Keys), std::tuple_size_v<Arguments>>();
  return {Name.view(), End,
          [](Job& job) { table::run<Body, End, Keys...>(job, static_cast<Arguments*>(nullptr)); }};
}

}  // namespace app
