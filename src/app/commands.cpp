#include "app/commands.hpp"

#include <chrono>
#include <future>
#include <map>
#include <span>
#include <string_view>

#include "app/archive.hpp"
#include "app/command_table.hpp"
#include "app/run.hpp"
#include "client/search.hpp"
#include "common/fs.hpp"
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
auto compact_value = [](const Json& value) { return common::compact(value); };

// The settings of a command's requests to the site: the product's time-outs, and the end of the
// run, which abandons a transfer under way.
client::AgentSettings agent_settings(const Job& job) {
  client::AgentSettings settings;
  settings.stop = job.runtime.stop_token();
  return settings;
}

// Runs `operation` as the command's writing job (see writing) and answers with `done`.
template <class T, class Operation, class Done>
void write(Job& job, Operation operation, Done done) {
  writing<T>(*job.archive, std::move(operation), std::move(done), job.at_end,
             std::move(job.pending));
}

// Runs `operation` in the write line and waits for its result: for a job on a blocking thread that
// must write what it fetched before it fetches more. CLOSING when the end of the run dropped it.
template <class T, class Operation>
std::expected<T, std::string> write_and_wait(Archive& archive, Operation operation, AtEnd at_end) {
  auto result = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto answered = result->get_future();
  writing<T>(
      archive, std::move(operation),
      [result](std::expected<T, std::string> written) { result->set_value(std::move(written)); },
      at_end);
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(CLOSING));
  }
}

// Runs `read` (db::Connection& → std::expected<T, std::string>) on the page's read-only
// connection, behind the page's reads; `done` receives the result on the reads' thread. The
// connection is opened by the first read whose open succeeds.
template <class T, class Read, class Done>
void reading(Archive& archive, Read read, Done done, AtEnd at_end) {
  archive.reads.post(
      [&archive, read = std::move(read), done = std::move(done)]() mutable {
        auto result = [&]() -> std::expected<T, std::string> {
          try {
            if (!archive.reader) {
              auto opened = db::open_read(archive.dir);
              if (!opened) return std::unexpected(opened.error());
              archive.reader = std::move(*opened);
            }
            return read(*archive.reader);
          } catch (...) {
            return std::unexpected(job_failure(archive.next_job_id(), std::current_exception()));
          }
        }();
        done(std::move(result));
      },
      at_end);
}

// ---------------------------------------------------------------------------------------------
// The bodies, each run on the main thread when the call comes.

void selftest_command(Job& job) {
  auto dir = job.call.app.app_data_dir();
  auto checks = selftest::run(dir ? *dir : common::temp_dir());
  job.call.reply.resolve_json(common::compact(selftest::to_json(checks)));
}

void windows_check_for_updates(Job& job) { job.call.reply.reject("WinSparkle is Windows-only"); }

// The page's read, behind the page's other reads: a read that runs for seconds (one LIKE
// comparison, which the time budget cannot interrupt) holds up neither the window nor the writes,
// nor the end of the run.
void query(Job& job, Archive& archive, std::string sql, std::vector<Json> params) {
  reading<std::string>(
      archive,
      [sql = std::move(sql), params = Json(std::move(params))](db::Connection& reader) {
        return db::query_text(reader, sql, params);
      },
      [reply = std::move(job.call.reply)](std::expected<std::string, std::string> rows) mutable {
        if (!rows) return reply.reject(std::move(rows.error()));
        reply.resolve_json(std::move(*rows));
      },
      job.at_end);
}

void set_wanted(Job& job, Archive&, std::string kind, std::string value, bool on) {
  if (!wanted_kind(kind)) return job.call.reply.reject("unknown kind");
  write<void>(
      job,
      [kind = std::move(kind), value = std::move(value), on](db::Connection& conn) {
        return write_wanted(conn, kind, value, on);
      },
      replying<void>(std::move(job.call.reply), no_value));
}

void set_download_mode(Job& job, Archive&, std::string mode) {
  write<void>(
      job,
      [mode = std::move(mode)](db::Connection& conn) { return write_download_mode(conn, mode); },
      replying<void>(std::move(job.call.reply), no_value));
}

// The site's text of a source, cached in the archive. The cache is read, and the text fetched, on
// a blocking thread; only the store of what was fetched takes its place in the write line, so a
// slow site holds up no other write.
void source(Job& job, Archive&, std::string ref) {
  blocking<Json>(
      job.runtime,
      [archive = job.archive, ref = std::move(ref),
       settings = agent_settings(job)]() -> std::expected<Json, std::string> {
        auto conn = db::open(archive->dir);
        if (!conn) return std::unexpected(conn.error());
        return outbox::source(*conn, ref, settings, [&](const Json& text) {
          return write_and_wait<void>(
              *archive,
              [&](db::Connection& writer) { return outbox::store_source(writer, ref, text); },
              AtEnd::wait);
        });
      },
      replying<Json>(std::move(job.call.reply), compact_value), job.at_end);
}

// A search of the site: it touches no database, and its request runs on a blocking thread, so it
// answers while a synchronisation holds the write line.
void site_search(Job& job, std::string q) {
  blocking<Json>(
      job.runtime,
      [q = std::move(q), settings = agent_settings(job)] {
        return client::site_search(q, settings);
      },
      replying<Json>(std::move(job.call.reply), compact_value), job.at_end);
}

// The import takes its place in the write line when the call comes, as a write does, and its
// archive file is read on a blocking thread meanwhile: only a regular file is taken (a pipe or a
// device could wait for a writer), read whole into memory under the bound of pack files, so that
// what is verified is what is imported. Its turn waits for the file when the reading is not done.
void import_pack(Job& job, Archive&, std::string path) {
  using Read = std::expected<common::FileBytes, std::string>;
  auto read = std::make_shared<std::promise<Read>>();
  write<pack::Imported>(
      job,
      [file = read->get_future(),
       stop = job.archive->stopping->token()](db::Connection& conn) mutable {
        Read bytes = [&]() -> Read {
          try {
            return file.get();
          } catch (const std::future_error&) {
            return std::unexpected(std::string(CLOSING));  // the reading was dropped at the end
          }
        }();
        if (!bytes)
          return std::expected<pack::Imported, std::string>(std::unexpected(bytes.error()));
        return pack::import(conn, bytes->bytes(), stop);
      },
      replying<pack::Imported>(std::move(job.call.reply), [](const pack::Imported& imported) {
        return pack::to_json(imported);
      }));
  blocking<common::FileBytes>(
      job.runtime,
      [path = std::move(path)]() -> Read {
        auto file = pack::read_pack_file(path, /*regular_only=*/true);
        if (!file) return std::unexpected(common::file_not_opened(file.error()));
        return file;
      },
      [read](Read file) { read->set_value(std::move(file)); }, job.at_end);
}

// One synchronisation in the write line, which it holds across all its requests to the site.
void sync_now(Job& job, Archive&) {
  write<exchange::Report>(
      job,
      [settings = agent_settings(job)](db::Connection& conn) {
        return exchange::sync(conn, settings);
      },
      replying<exchange::Report>(std::move(job.call.reply), [](const exchange::Report& report) {
        return common::compact(exchange::to_json(report));
      }));
}

auto count_reply(shell::Reply reply) {
  return replying<uint64_t>(std::move(reply), [](uint64_t n) { return std::to_string(n); });
}

// The bodies of `ids`, 50 a request: each request's bodies are fetched on a blocking thread and
// then written in the write line, before the next request, so a slow site holds up no other
// write. A failure leaves the bodies written before it.
void download(Job& job, Archive&, std::vector<int64_t> ids) {
  blocking<uint64_t>(
      job.runtime,
      [archive = job.archive, ids = std::move(ids),
       settings = agent_settings(job)]() -> std::expected<uint64_t, std::string> {
        client::Agent agent(settings);
        uint64_t written = 0;
        for (size_t start = 0; start < ids.size(); start += exchange::BODIES_PER_REQUEST) {
          const size_t count = std::min(exchange::BODIES_PER_REQUEST, ids.size() - start);
          auto bodies = exchange::fetch_bodies(agent, std::span(ids).subspan(start, count));
          if (!bodies) return std::unexpected(bodies.error());
          auto batch = write_and_wait<std::vector<int64_t>>(
              *archive, [&](db::Connection& conn) { return exchange::write_bodies(conn, *bodies); },
              AtEnd::wait);
          if (!batch) return std::unexpected(batch.error());
          written += batch->size();
        }
        return written;
      },
      count_reply(std::move(job.call.reply)), job.at_end);
}

void remove(Job& job, Archive&, std::vector<int64_t> ids) {
  write<uint64_t>(
      job, [ids = std::move(ids)](db::Connection& conn) { return exchange::remove(conn, ids); },
      count_reply(std::move(job.call.reply)));
}

// How long a send whose request has left whole waits for the site's answer once the program is
// closing, before it is queued as unsent: within the end's bound (STOP_GRACE), leaving time for
// the queueing.
constexpr std::chrono::milliseconds SEND_ANSWER_GRACE = STOP_GRACE * 2 / 3;

// The attachments are read on a blocking thread, before the send takes its place in the write
// line; a file that cannot be read means nothing is posted and nothing is queued. Reading stops
// once they pass the upload limit together, and the send then refuses them without a request.
// The post is made in the line, so a new sending never overtakes the older ones that a
// synchronisation's replay is posting; once the program is closing, a send that has not reached
// the site is queued without a request, as when the site cannot be reached.
void send(Job& job, Archive&, std::string kind, std::map<std::string, Json> fields,
          std::vector<std::string> paths) {
  if (kind != "share" && kind != "submit") return job.call.reply.reject("unknown kind");
  client::AgentSettings settings = agent_settings(job);
  settings.answer_grace = SEND_ANSWER_GRACE;
  blocking<std::shared_ptr<const std::vector<outbox::File>>>(
      job.runtime,
      [paths = std::move(paths)]()
          -> std::expected<std::shared_ptr<const std::vector<outbox::File>>, std::string> {
        auto attachments = outbox::read_files(paths);
        if (!attachments) return std::unexpected(attachments.error());
        return std::make_shared<const std::vector<outbox::File>>(std::move(attachments->files));
      },
      [archive = job.archive, at_end = job.at_end, pending = std::move(job.pending),
       kind = std::move(kind), fields = Json(std::move(fields)), settings,
       reply = std::move(job.call.reply)](
          std::expected<std::shared_ptr<const std::vector<outbox::File>>, std::string>
              files) mutable {
        if (!files) return reply.reject(std::move(files.error()));
        pending.attach(*files);
        writing<outbox::Outcome>(
            *archive,
            [kind = std::move(kind), fields = std::move(fields), files = std::move(*files),
             settings](db::Connection& conn) {
              return outbox::send(conn, kind, fields, *files, settings);
            },
            replying<outbox::Outcome>(std::move(reply),
                                      [](const outbox::Outcome& outcome) {
                                        return common::compact(outbox::to_json(outcome));
                                      }),
            at_end, std::move(pending));
      },
      job.at_end);
}

// A cancel tells what became of the sending: where its row stood when the user asked is read first,
// behind the page's reads, then the cancel takes its place in the write line; there, behind a
// synchronisation whose replay may be posting that very row, it finds out whether the site took
// it, refused it, or never saw it.
void discard_outbox(Job& job, Archive&, int64_t id) {
  reading<outbox::RowState>(
      *job.archive, [id](db::Connection& reader) { return outbox::row_state(reader, id); },
      [archive = job.archive, id, at_end = job.at_end, pending = std::move(job.pending),
       reply =
           std::move(job.call.reply)](std::expected<outbox::RowState, std::string> before) mutable {
        writing<outbox::Cancelled>(
            *archive,
            [id, before = before.value_or(outbox::RowState{})](db::Connection& conn) {
              return outbox::cancel(conn, id, before);
            },
            replying<outbox::Cancelled>(std::move(reply),
                                        [](const outbox::Cancelled& cancelled) {
                                          return common::compact(outbox::to_json(cancelled));
                                        }),
            at_end, std::move(pending));
      },
      job.at_end);
}

// ---------------------------------------------------------------------------------------------
// The commands: each row names its body and the keys of its arguments, in the order the body
// takes them (command_table.hpp), and what the end of the run does with its work (AtEnd): a read
// is left; a local write the page asked for runs to its end, or is saved for the next start; work
// that needs the site, or an import, stops at once, or never starts.

using std::string;
using std::vector;
constexpr AtEnd LEAVE = AtEnd::leave, WAIT = AtEnd::wait, FINISH = AtEnd::finish;

constexpr Command COMMANDS[] = {
    row<"selftest", selftest_command, LEAVE>(),
    row<"windows_check_for_updates", windows_check_for_updates, LEAVE>(),
    row<"query", query, LEAVE, "sql", "params">(),
    row<"site_search", site_search, WAIT, "q">(),
    row<"set_wanted", set_wanted, FINISH, "kind", "value", "on">(),
    row<"set_download_mode", set_download_mode, FINISH, "mode">(),
    row<"remove", remove, FINISH, "ids">(),
    row<"discard_outbox", discard_outbox, FINISH, "id">(),
    row<"send", send, FINISH, "kind", "fields", "files">(),
    row<"import_pack", import_pack, WAIT, "path">(),
    row<"sync_now", sync_now, WAIT>(),
    row<"download", download, WAIT, "ids">(),
    row<"source", source, WAIT, "ref">(),
};

const Command* find_command(std::string_view name) {
  for (const Command& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

Runtime& Commands::runtime() {
  if (!runtime_) runtime_ = std::make_unique<Runtime>(stopping_);
  return *runtime_;
}

bool Commands::dispatch(shell::Call& call) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  // The window has gone: the call is not run, and its reply, left unanswered, answers NO_ANSWER
  // as it goes.
  if (stopping_->token().stop_requested()) return true;
  Job job{runtime(), call, command->at_end, nullptr, {}};
  command->run(job);
  return true;
}

}  // namespace app
