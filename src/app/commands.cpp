#include "app/commands.hpp"

#include <array>
#include <string_view>

#include "app/archive.hpp"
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
std::expected<std::tuple<Ts...>, std::string> read_args(
    const shell::Call& call, const std::array<const char*, sizeof...(Ts)>& keys,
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

template <class... Ts>
std::expected<std::tuple<Ts...>, std::string> args(
    const shell::Call& call, const std::array<const char*, sizeof...(Ts)>& keys) {
  return read_args<Ts...>(call, keys, std::index_sequence_for<Ts...>{});
}

// ---------------------------------------------------------------------------------------------
// The two commands answered on the main thread.

void selftest_command(shell::Call& call) {
  auto dir = call.app.app_data_dir();
  auto checks = selftest::run(dir ? *dir : common::temp_dir());
  call.reply.resolve_json(common::compact(selftest::to_json(checks)));
}

// ---------------------------------------------------------------------------------------------
// The asynchronous commands: each runs on a worker with the whole call.

// The page's read, on a blocking thread under the reader's lock: a read that runs for seconds
// (one LIKE comparison, which the time budget cannot interrupt) holds up neither the window nor
// the other commands, nor the end of the run; reads still run one at a time. The reader's
// connection is opened by the first read whose open succeeds.
void query(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string, std::vector<Json>>(call, {"sql", "params"});
  if (!read) return call.reply.reject(read.error());
  auto& [sql, params] = *read;
  blocking<std::string>(
      runtime,
      [archive, sql = std::move(sql), params = Json(std::move(params)),
       stop = runtime.stop_token()]() -> std::expected<std::string, std::string> {
        Reader& reader = archive->reader;
        if (!reader.lock.lock(stop)) return std::unexpected(std::string(CLOSING));
        std::lock_guard held(reader.lock, std::adopt_lock);
        if (reader.lock.poisoned()) return std::unexpected(std::string(POISONED));
        if (!reader.connection) {
          auto opened = db::open_read(archive->dir);
          if (!opened) return std::unexpected(opened.error());
          reader.connection = std::move(*opened);
        }
        return db::query_text(*reader.connection, sql, params);
      },
      [reply = std::move(call.reply)](std::expected<std::string, std::string> rows) mutable {
        if (!rows) return reply.reject(std::move(rows.error()));
        reply.resolve_json(std::move(*rows));
      },
      Runtime::AtEnd::leave);
}

void set_wanted(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string, std::string, bool>(call, {"kind", "value", "on"});
  if (!read) return call.reply.reject(read.error());
  auto [kind, value, on] = std::move(*read);
  if (kind != "masechta" && kind != "topic" && kind != "article") {
    return call.reply.reject("unknown kind");
  }
  // A topic is named as the archive stores it: without white space at its ends.
  if (kind == "topic") value = std::string(common::trim_blanks(value));
  writing<void>(
      runtime, *archive,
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
      replying<void>(std::move(call.reply), no_value));
}

void set_download_mode(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string>(call, {"mode"});
  if (!read) return call.reply.reject(read.error());
  std::string word = std::get<0>(*read) == "chosen" ? "chosen" : "all";
  writing<void>(
      runtime, *archive,
      [word](db::Connection& conn) -> std::expected<void, std::string> {
        if (auto set = db::kv_set(conn, db::KV_DOWNLOAD, word); !set) {
          return std::unexpected(set.error());
        }
        return {};
      },
      replying<void>(std::move(call.reply), no_value));
}

void source(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string>(call, {"ref"});
  if (!read) return call.reply.reject(read.error());
  writing<Json>(
      runtime, *archive,
      [ref = std::move(std::get<0>(*read)), settings = agent_settings(runtime)](
          db::Connection& conn) { return outbox::source(conn, ref, settings); },
      replying<Json>(std::move(call.reply),
                     [](const Json& value) { return common::compact(value); }));
}

// The one command that touches no database: its request runs on a blocking thread, without the
// write lock, so it answers while a synchronisation holds the lock.
void site_search(Runtime& runtime, shell::Call& call) {
  auto read = args<std::string>(call, {"q"});
  if (!read) return call.reply.reject(read.error());
  blocking<Json>(
      runtime,
      [q = std::move(std::get<0>(*read)), settings = agent_settings(runtime)] {
        return client::site_search(q, settings);
      },
      replying<Json>(std::move(call.reply),
                     [](const Json& value) { return common::compact(value); }));
}

// The archive file is read on a blocking thread, before the write lock is taken: only a regular
// file is taken (a pipe or a device could wait for a writer), read whole into memory under the
// bound of pack files, so that what is verified is what is imported; then it is imported under
// the lock.
void import_pack(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string>(call, {"path"});
  if (!read) return call.reply.reject(read.error());
  blocking<common::FileBytes>(
      runtime,
      [path = std::move(std::get<0>(*read))]() -> std::expected<common::FileBytes, std::string> {
        auto file = pack::read_pack_file(path, /*regular_only=*/true);
        if (!file) return std::unexpected(common::file_not_opened(file.error()));
        return file;
      },
      [&runtime, archive,
       reply = std::move(call.reply)](std::expected<common::FileBytes, std::string> file) mutable {
        if (!file) return reply.reject(std::move(file.error()));
        writing<pack::Imported>(
            runtime, *archive,
            [file = std::move(*file), stop = runtime.stop_token()](db::Connection& conn) {
              return pack::import(conn, file.bytes(), stop);
            },
            replying<pack::Imported>(std::move(reply), [](const pack::Imported& imported) {
              return pack::to_json(imported);
            }));
      });
}

// One synchronisation under the write lock, held across all its requests to the site.
void sync_now(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  writing<exchange::Report>(
      runtime, *archive,
      [settings = agent_settings(runtime)](db::Connection& conn) {
        return exchange::sync(conn, settings);
      },
      replying<exchange::Report>(std::move(call.reply), [](const exchange::Report& report) {
        return common::compact(exchange::to_json(report));
      }));
}

// `download` and `remove`: an operation on a list of article ids that answers with a count.
template <class Operation>
void on_ids(Runtime& runtime, shell::Call& call, Operation operation) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::vector<int64_t>>(call, {"ids"});
  if (!read) return call.reply.reject(read.error());
  writing<uint64_t>(
      runtime, *archive,
      [ids = std::move(std::get<0>(*read)), operation](db::Connection& conn) {
        return operation(conn, ids);
      },
      replying<uint64_t>(std::move(call.reply), [](uint64_t n) { return std::to_string(n); }));
}

void download(Runtime& runtime, shell::Call& call) {
  on_ids(
      runtime, call,
      [settings = agent_settings(runtime)](db::Connection& conn, const std::vector<int64_t>& ids) {
        return exchange::download(conn, ids, settings);
      });
}

void remove(Runtime& runtime, shell::Call& call) {
  on_ids(runtime, call, [](db::Connection& conn, const std::vector<int64_t>& ids) {
    return exchange::remove(conn, ids);
  });
}

// The attachments are read in the task, before the write lock is taken; a file that cannot be read
// means nothing is posted and nothing is queued. Reading stops once they pass the upload limit
// together, and the send then refuses them without a request.
void send(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<std::string, std::map<std::string, Json>, std::vector<std::string>>(
      call, {"kind", "fields", "files"});
  if (!read) return call.reply.reject(read.error());
  auto [kind, fields, paths] = std::move(*read);
  if (kind != "share" && kind != "submit") return call.reply.reject("unknown kind");
  auto attachments = outbox::read_files(paths);
  if (!attachments) return call.reply.reject(attachments.error());
  writing<outbox::Outcome>(
      runtime, *archive,
      [kind = std::move(kind), fields = Json(std::move(fields)),
       files = std::move(attachments->files),
       settings = agent_settings(runtime)](db::Connection& conn) mutable {
        return outbox::send(conn, kind, fields, std::move(files), settings);
      },
      replying<outbox::Outcome>(std::move(call.reply), [](const outbox::Outcome& outcome) {
        return common::compact(outbox::to_json(outcome));
      }));
}

void discard_outbox(Runtime& runtime, shell::Call& call) {
  auto archive = call.app.state<Archive>();
  if (!archive) return call.reply.reject(state_missing(call));
  auto read = args<int64_t>(call, {"id"});
  if (!read) return call.reply.reject(read.error());
  writing<void>(
      runtime, *archive,
      [id = std::get<0>(*read)](db::Connection& conn) { return outbox::discard(conn, id); },
      replying<void>(std::move(call.reply), no_value));
}

using Task = void (*)(Runtime&, shell::Call&);

struct AsyncCommand {
  std::string_view name;
  Task task;
};

// clang-format off
constexpr AsyncCommand ASYNC_COMMANDS[] = {
    {"query", query},
    {"send", send},
    {"remove", remove},
    {"source", source},
    {"import_pack", import_pack},
    {"site_search", site_search},
    {"discard_outbox", discard_outbox},
    {"sync_now", sync_now},
    {"download", download},
    {"set_wanted", set_wanted},
    {"set_download_mode", set_download_mode},
};
// clang-format on

}  // namespace

Runtime& Commands::runtime() {
  if (!runtime_) runtime_ = std::make_unique<Runtime>(workers_, stopping_);
  return *runtime_;
}

bool Commands::dispatch(shell::Call& call) {
  if (call.command == "selftest") {
    selftest_command(call);
    return true;
  }
  if (call.command == "windows_check_for_updates") {
    call.reply.reject("WinSparkle is Windows-only");
    return true;
  }
  for (const auto& command : ASYNC_COMMANDS) {
    if (call.command != command.name) continue;
    Runtime& rt = runtime();
    rt.spawn([&rt, task = command.task, call = std::move(call)]() mutable {
      try {
        task(rt, call);
      } catch (...) {
        // Before the reply has gone to a job (which answers its own faults), a fault is this
        // call's rejection.
        call.reply.reject(job_failure(rt.next_job_id(), std::current_exception()));
      }
    });
    return true;
  }
  return false;
}

}  // namespace app
