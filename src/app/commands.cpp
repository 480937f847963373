#include "app/commands.hpp"

#include <chrono>
#include <initializer_list>
#include <map>
#include <span>
#include <string_view>

#include "app/archive.hpp"
#include "app/run.hpp"
#include "client/search.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "outbox/file.hpp"
#include "outbox/outbox.hpp"
#include "outbox/source.hpp"
#include "pack/import.hpp"
#include "selftest/selftest.hpp"
#include "sync/bodies.hpp"
#include "sync/sync.hpp"

namespace app {

namespace {

using common::Json;

// The shell's answer when the managed state is not there yet.
std::string state_missing(const shell::Call& call) {
  return "state not managed for field `archive` on command `" + call.command + "`";
}

// Answers `reply` with the result of a job: its value written by `write`, null for nothing, or
// the rejection with its text.
template <class T, class Write>
auto replying(shell::Reply reply, Write write) {
  return [reply = std::move(reply), write](const std::expected<T, std::string>& result) mutable {
    if (!result) return reply.reject(result.error());
    if constexpr (std::is_void_v<T>) {
      reply.resolve(nullptr);
    } else {
      reply.resolve_json(write(*result));
    }
  };
}

auto no_value = [](auto&&) { return std::string(); };

// The settings of a command's requests to the site: the product's time-outs, and the end of the
// run, which abandons a transfer under way.
client::AgentSettings agent_settings(const Runtime& runtime) {
  client::AgentSettings settings;
  settings.stop = runtime.stop_token();
  return settings;
}

// Reads the arguments named `keys` of the types Ts in order; the first failure is the text the
// page sees.
template <class... Ts, size_t... I>
std::expected<std::tuple<Ts...>, std::string> read_args(const shell::Call& call,
                                                        std::span<const std::string_view> keys,
                                                        std::index_sequence<I...>) {
  std::tuple<std::expected<Ts, std::string>...> read;
  std::string failure;
  // Read in order and stop at the first failure, as the page's arguments are read by key.
  bool ok = ((std::get<I>(read) = shell::arg<Ts>(call, keys[I]),
              std::get<I>(read) ? true : (failure = std::get<I>(read).error(), false)) &&
             ...);
  if (!ok) return std::unexpected(failure);
  return std::tuple<Ts...>(std::move(*std::get<I>(read))...);
}

// What a command's body works with. `runtime` is null for a command answered on the main thread,
// `archive` for one that uses none; `place` is a writing command's place in the write lock's line,
// drawn when the page's call came.
struct Job {
  Runtime* runtime;
  shell::Call& call;
  std::shared_ptr<Archive> archive;
  TicketLock::Ticket place;
  AtEnd at_end;

  // Runs `operation` as this command's writing job, at its place; `done` answers.
  template <class T, class Operation, class Done>
  void write(Operation operation, Done done) {
    writing<T>(*runtime, *archive, std::move(place), std::move(operation), std::move(done), at_end);
  }
};

// A command's body with its arguments read: Body(job, the arguments of the types Ts read under
// the row's keys, in order). The first argument that cannot be read is the call's rejection.
template <auto Body, class... Ts>
void with_args(Job& job, std::span<const std::string_view> keys) {
  auto read = read_args<Ts...>(job.call, keys, std::index_sequence_for<Ts...>{});
  if (!read) return job.call.reply.reject(read.error());
  std::apply([&](auto&&... values) { Body(job, std::move(values)...); }, std::move(*read));
}

// ---------------------------------------------------------------------------------------------
// The bodies.

void selftest_command(Job& job) {
  auto dir = job.call.app.app_data_dir();
  auto checks = selftest::run(dir ? *dir : common::temp_dir());
  job.call.reply.resolve_json(common::compact(selftest::to_json(checks)));
}

void windows_check_for_updates(Job& job) { job.call.reply.reject("WinSparkle is Windows-only"); }

// The page's read, on a blocking thread under the reader's lock: a read that runs for seconds
// (one LIKE comparison, which the time budget cannot interrupt) holds up neither the window nor
// the other commands, nor the end of the run; reads still run one at a time. The reader's
// connection is opened by the first read whose open succeeds.
void query(Job& job, std::string sql, std::vector<Json> params) {
  blocking<std::string>(
      *job.runtime,
      [archive = job.archive, sql = std::move(sql), params = Json(std::move(params)),
       stop = job.runtime->stop_token()]() -> std::expected<std::string, std::string> {
        Reader& reader = archive->reader;
        if (!reader.lock.lock(stop)) return std::unexpected(std::string(CLOSING));
        std::lock_guard held(reader.lock, std::adopt_lock);
        if (!reader.connection) {
          auto opened = db::open_read(archive->dir);
          if (!opened) return std::unexpected(opened.error());
          reader.connection = std::move(*opened);
        }
        return db::query_text(*reader.connection, sql, params);
      },
      [reply = std::move(job.call.reply)](std::expected<std::string, std::string> rows) mutable {
        if (!rows) return reply.reject(std::move(rows.error()));
        reply.resolve_json(std::move(*rows));
      },
      job.at_end);
}

void set_wanted(Job& job, std::string kind, std::string value, bool on) {
  if (kind != "masechta" && kind != "topic" && kind != "article") {
    return job.call.reply.reject("unknown kind");
  }
  // A topic is named as the archive stores it: without white space at its ends.
  if (kind == "topic") value = std::string(common::trim_blanks(value));
  job.write<void>(
      [kind = std::move(kind), value = std::move(value),
       on](db::Connection& conn) -> std::expected<void, std::string> {
        auto stmt = db::Statement::prepare(
            conn, on ? "INSERT OR IGNORE INTO wanted (kind, value) VALUES (?1, ?2)"
                     : "DELETE FROM wanted WHERE kind = ?1 AND value = ?2");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, std::string_view(kind)).bind(2, std::string_view(value));
        if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
        return {};
      },
      replying<void>(std::move(job.call.reply), no_value));
}

void set_download_mode(Job& job, std::string mode) {
  std::string_view word = mode == db::DOWNLOAD_CHOSEN ? db::DOWNLOAD_CHOSEN : db::DOWNLOAD_ALL;
  job.write<void>(
      [word](db::Connection& conn) -> std::expected<void, std::string> {
        if (auto set = db::kv_set(conn, db::KV_DOWNLOAD, word); !set) {
          return std::unexpected(set.error());
        }
        return {};
      },
      replying<void>(std::move(job.call.reply), no_value));
}

void source(Job& job, std::string ref) {
  job.write<Json>([ref = std::move(ref), settings = agent_settings(*job.runtime)](
                      db::Connection& conn) { return outbox::source(conn, ref, settings); },
                  replying<Json>(std::move(job.call.reply),
                                 [](const Json& value) { return common::compact(value); }));
}

// The one command that touches no database: its request runs on a blocking thread, without the
// write lock, so it answers while a synchronisation holds the lock.
void site_search(Job& job, std::string q) {
  blocking<Json>(
      *job.runtime,
      [q = std::move(q), settings = agent_settings(*job.runtime)] {
        return client::site_search(q, settings);
      },
      replying<Json>(std::move(job.call.reply),
                     [](const Json& value) { return common::compact(value); }),
      job.at_end);
}

// The archive file is read on a blocking thread while the import waits for its turn: only a
// regular file is taken (a pipe or a device could wait for a writer), read whole into memory under
// the bound of pack files, so that what is verified is what is imported; then it is imported at
// its turn.
void import_pack(Job& job, std::string path) {
  Runtime& runtime = *job.runtime;
  blocking<common::FileBytes>(
      runtime,
      [path = std::move(path)]() -> std::expected<common::FileBytes, std::string> {
        auto file = pack::read_pack_file(path, /*regular_only=*/true);
        if (!file) return std::unexpected(common::file_not_opened(file.error()));
        return file;
      },
      [&runtime, archive = job.archive, place = std::move(job.place), at_end = job.at_end,
       reply =
           std::move(job.call.reply)](std::expected<common::FileBytes, std::string> file) mutable {
        if (!file) return reply.reject(std::move(file.error()));
        writing<pack::Imported>(
            runtime, *archive, std::move(place),
            [file = std::move(*file), stop = runtime.stop_token()](db::Connection& conn) {
              return pack::import(conn, file.bytes(), stop);
            },
            replying<pack::Imported>(
                std::move(reply),
                [](const pack::Imported& imported) { return pack::to_json(imported); }),
            at_end);
      },
      job.at_end);
}

// One synchronisation under the write lock, held across all its requests to the site.
void sync_now(Job& job) {
  job.write<exchange::Report>(
      [settings = agent_settings(*job.runtime)](db::Connection& conn) {
        return exchange::sync(conn, settings);
      },
      replying<exchange::Report>(std::move(job.call.reply), [](const exchange::Report& report) {
        return common::compact(exchange::to_json(report));
      }));
}

auto count_reply(shell::Reply reply) {
  return replying<uint64_t>(std::move(reply), [](uint64_t n) { return std::to_string(n); });
}

void download(Job& job, std::vector<int64_t> ids) {
  job.write<uint64_t>([ids = std::move(ids), settings = agent_settings(*job.runtime)](
                          db::Connection& conn) { return exchange::download(conn, ids, settings); },
                      count_reply(std::move(job.call.reply)));
}

void remove(Job& job, std::vector<int64_t> ids) {
  job.write<uint64_t>(
      [ids = std::move(ids)](db::Connection& conn) { return exchange::remove(conn, ids); },
      count_reply(std::move(job.call.reply)));
}

// How long a send whose request has left whole waits for the site's answer once the program is
// closing, before it is queued as unsent: within the end's bound (STOP_GRACE), leaving time for
// the queueing.
constexpr std::chrono::milliseconds SEND_ANSWER_GRACE = STOP_GRACE * 2 / 3;

// The attachments are read in the task, before the send's turn; a file that cannot be read
// means nothing is posted and nothing is queued. Reading stops once they pass the upload limit
// together, and the send then refuses them without a request. Once the program is closing, a send
// that has not reached the site is queued without a request, as when the site cannot be reached.
void send(Job& job, std::string kind, std::map<std::string, Json> fields,
          std::vector<std::string> paths) {
  if (kind != "share" && kind != "submit") return job.call.reply.reject("unknown kind");
  auto attachments = outbox::read_files(paths);
  if (!attachments) return job.call.reply.reject(attachments.error());
  client::AgentSettings settings = agent_settings(*job.runtime);
  settings.answer_grace = SEND_ANSWER_GRACE;
  job.write<outbox::Outcome>(
      [kind = std::move(kind), fields = Json(std::move(fields)),
       files = std::move(attachments->files), settings](db::Connection& conn) mutable {
        return outbox::send(conn, kind, fields, std::move(files), settings);
      },
      replying<outbox::Outcome>(std::move(job.call.reply), [](const outbox::Outcome& outcome) {
        return common::compact(outbox::to_json(outcome));
      }));
}

void discard_outbox(Job& job, int64_t id) {
  job.write<void>([id](db::Connection& conn) { return outbox::discard(conn, id); },
                  replying<void>(std::move(job.call.reply), no_value));
}

// ---------------------------------------------------------------------------------------------
// The commands.

// Where a command's body runs: on the main thread, answering before the dispatcher returns; or in
// a task on a worker, which hands its work to a blocking thread (a read, a site search) or to a
// writing job at its place in the write lock's line, drawn by the dispatcher in call order.
enum class Runs { main_thread, blocking, writing };

struct Command {
  std::string_view name;
  Runs runs;
  // What the end of the run does with the command's work (AtEnd): a local write the page asked
  // for runs to its end; work that needs the site stops at its next step, or never starts.
  AtEnd at_end;
  bool uses_archive;                             // the managed Archive must be there
  std::initializer_list<std::string_view> args;  // read in this order
  void (*body)(Job& job, std::span<const std::string_view> keys);
};

template <auto Body>
void no_args(Job& job, std::span<const std::string_view>) {
  Body(job);
}

using std::string;
using std::vector;
using Fields = std::map<std::string, Json>;
constexpr AtEnd LEAVE = AtEnd::leave, WAIT = AtEnd::wait, FINISH = AtEnd::finish;

// clang-format off
const Command COMMANDS[] = {
//  name                         runs               at end  archive  arguments
    {"selftest",                  Runs::main_thread, LEAVE,  false,  {},
     no_args<selftest_command>},
    {"windows_check_for_updates", Runs::main_thread, LEAVE,  false,  {},
     no_args<windows_check_for_updates>},
    {"query",                     Runs::blocking,    LEAVE,  true,   {"sql", "params"},
     with_args<query, string, vector<Json>>},
    {"site_search",               Runs::blocking,    WAIT,   false,  {"q"},
     with_args<site_search, string>},
    {"set_wanted",                Runs::writing,     FINISH, true,   {"kind", "value", "on"},
     with_args<set_wanted, string, string, bool>},
    {"set_download_mode",         Runs::writing,     FINISH, true,   {"mode"},
     with_args<set_download_mode, string>},
    {"remove",                    Runs::writing,     FINISH, true,   {"ids"},
     with_args<remove, vector<int64_t>>},
    {"discard_outbox",            Runs::writing,     FINISH, true,   {"id"},
     with_args<discard_outbox, int64_t>},
    {"send",                      Runs::writing,     FINISH, true,   {"kind", "fields", "files"},
     with_args<send, string, Fields, vector<string>>},
    {"import_pack",               Runs::writing,     WAIT,   true,   {"path"},
     with_args<import_pack, string>},
    {"sync_now",                  Runs::writing,     WAIT,   true,   {},
     no_args<sync_now>},
    {"download",                  Runs::writing,     WAIT,   true,   {"ids"},
     with_args<download, vector<int64_t>>},
    {"source",                    Runs::writing,     WAIT,   true,   {"ref"},
     with_args<source, string>},
};
// clang-format on

const Command* find_command(std::string_view name) {
  for (const Command& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs `command`'s body for `call`: the managed archive looked up first when the command uses it.
void run_body(const Command& command, Runtime* runtime, shell::Call& call,
              TicketLock::Ticket place) {
  std::shared_ptr<Archive> archive;
  if (command.uses_archive) {
    archive = call.app.state<Archive>();
    if (!archive) return call.reply.reject(state_missing(call));
  }
  Job job{runtime, call, std::move(archive), std::move(place), command.at_end};
  command.body(job, std::span(command.args.begin(), command.args.size()));
}

}  // namespace

Runtime& Commands::runtime() {
  if (!runtime_) runtime_ = std::make_unique<Runtime>(workers_, stopping_);
  return *runtime_;
}

bool Commands::dispatch(shell::Call& call) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  // The window has gone: the call is dropped unanswered, as nobody waits for it.
  if (stopping_->token().stop_requested()) return true;
  if (command->runs == Runs::main_thread) {
    run_body(*command, nullptr, call, {});
    return true;
  }
  // The place in the write lock's line is drawn here, on the main thread, in the order in which
  // the page called: the tasks and jobs that follow run on several threads in no fixed order.
  TicketLock::Ticket place;
  if (command->runs == Runs::writing) {
    if (auto archive = call.app.state<Archive>()) place = TicketLock::take(archive->write_lock);
  }
  Runtime& rt = runtime();
  rt.spawn(
      [&rt, command, place = std::move(place), call = std::move(call)]() mutable {
        try {
          run_body(*command, &rt, call, std::move(place));
        } catch (...) {
          // Before the reply has gone to a job (which answers its own faults), a fault is this
          // call's rejection.
          call.reply.reject(job_failure(rt.next_job_id(), std::current_exception()));
        }
      },
      command->at_end == AtEnd::finish ? AtEnd::finish : AtEnd::leave);
  return true;
}

}  // namespace app
