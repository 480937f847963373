// The state that the page's commands share, and the one line by which they write.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/pending.hpp"
#include "app/runtime.hpp"
#include "db/db.hpp"

namespace app {

inline constexpr const char* POISONED = "poisoned lock: another task failed inside";

// The result of a job that the end of the run dropped, or whose place in the write line the end of
// the run took. Nobody reads it: the page has gone with its window.
inline constexpr const char* CLOSING = "the program is closing";

// The managed state of a windowed run: one instance, created by the setup hook, alive until the
// process ends. Its pools run their jobs one at a time, each on a thread of its own. A job of its
// pools refers to the Archive and must never be its last owner: the Archive's end joins its pools
// (in tests, where it ends), and a job that ended it would wait for itself.
class Archive {
 public:
  Archive(std::filesystem::path dir, std::shared_ptr<Stopping> stopping);

  const std::filesystem::path dir;  // the data directory
  const std::shared_ptr<Stopping> stopping;

  // A number for the next job of the pools below, for the texts of jobs that end abnormally.
  uint64_t next_job_id() { return ++jobs_; }

  // The page's read-only connection: opened by the first read whose open succeeds, then kept for
  // the whole run. Used on `reads`' thread only.
  std::optional<db::Connection> reader;
  // The page's reads, one at a time: a read that runs for seconds holds up neither the window nor
  // the writes, nor the end of the run.
  ThreadPool reads;

  // A writing job ended abnormally: every later one fails with POISONED, for the rest of the run.
  // Read and written on `writes`' thread only.
  bool poisoned = false;
  // The page's writes from its call until they are applied: what the end of the run saves of them.
  const std::shared_ptr<PendingWrites> pending = std::make_shared<PendingWrites>();
  // The write line: the one thread on which every job that writes the archive runs, one at a time,
  // in the order the jobs were posted: the page's writes in the order of its calls (the dispatcher
  // posts them as the calls come), a synchronisation, an import, and first of all the journal of
  // the last run and the first-run import. Declared last: joined before what its jobs use goes.
  ThreadPool writes;

 private:
  std::atomic<uint64_t> jobs_{0};
};

// The text of a job that ended abnormally, as the page sees it.
std::string job_failure(uint64_t job, std::exception_ptr fault);

// Runs `job` (→ std::expected<T, std::string>) on a blocking thread; `done` receives its result
// on that thread. A fault that escapes the job becomes its failure text. `at_end`: whether the end
// of the run waits for the job.
template <class T, class Job, class Done>
void blocking(Runtime& runtime, Job job, Done done, AtEnd at_end = AtEnd::wait) {
  uint64_t id = runtime.next_job_id();
  runtime.spawn_blocking(
      [id, job = std::move(job), done = std::move(done)]() mutable {
        auto result = [&]() -> std::expected<T, std::string> {
          try {
            return job();
          } catch (...) {
            return std::unexpected(job_failure(id, std::current_exception()));
          }
        }();
        done(std::move(result));
      },
      at_end);
}

// Runs `operation` (db::Connection& → std::expected<T, std::string>) as one writing job: in the
// archive's write line, behind every job posted before it, on a fresh read-write connection that
// is closed before the next job starts. `done` receives the operation's value or one error text
// on the line's thread, once the connection is closed. The caller does not wait.
//
// A fault that escapes the operation poisons the line for the rest of the run; every later job
// then fails with the POISONED text without opening the database. When the run stops, a job of
// `at_end` wait (one that needs the site, or an import) not yet started is dropped, and one that
// runs gives the archive back at once: its connection ends every statement from then on
// (db::StopInterrupts), what it had not committed is rolled back, and its requests to the site
// end too. A job of `at_end` finish (a local write the page asked for) runs whatever the stop,
// unless the end of the run has saved it in the journal (`pending`, its entry, says so): then it
// does nothing, and nobody waits for its answer.
template <class T, class Operation, class Done>
void writing(Archive& archive, Operation operation, Done done, AtEnd at_end = AtEnd::wait,
             PendingWrites::Entry pending = {}) {
  const std::stop_token stop =
      at_end == AtEnd::finish ? std::stop_token() : archive.stopping->token();
  archive.writes.post(
      [&archive, id = archive.next_job_id(), stop, operation = std::move(operation),
       done = std::move(done), pending = std::move(pending)]() mutable {
        if (!pending.claim()) return;
        auto result = [&]() -> std::expected<T, std::string> {
          if (archive.poisoned) return std::unexpected(std::string(POISONED));
          try {
            auto conn = db::open(archive.dir);
            if (!conn) return std::unexpected(conn.error());
            // Once the run is ending, a write is neither flushed to disk on its own nor copied
            // from the WAL file back into the archive: right after a large import or
            // synchronisation, either can take a second of the close's grace (the flush writes out
            // all that the job had spilled into the WAL file). The system writes the file out
            // after the process, and the next start's writes copy it back; a power failure in
            // between takes back the last of these writes, never the archive's consistency.
            if (archive.stopping->token().stop_requested()) {
              if (auto quick = db::exec_batch(
                      *conn, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0");
                  !quick) {
                return std::unexpected(quick.error());
              }
            }
            db::StopInterrupts interrupts(*conn, stop);
            return operation(*conn);  // the connection closes before the next job starts
          } catch (...) {
            archive.poisoned = true;
            return std::unexpected(job_failure(id, std::current_exception()));
          }
        }();
        done(std::move(result));
      },
      at_end);
}

}  // namespace app
