// The state that the page's commands share, and the one path by which they write.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/runtime.hpp"
#include "app/ticket_lock.hpp"
#include "db/db.hpp"

namespace app {

inline constexpr const char* POISONED = "poisoned lock: another task failed inside";

// The result of a job that gave up waiting for the write lock because the program is closing.
// Nobody reads it: the page has gone with its window.
inline constexpr const char* CLOSING = "the program is closing";

// The page's read-only connection: opened by the first `query` whose open succeeds, then kept for
// the whole run. Used by one read at a time, on a blocking thread, under `lock`.
struct Reader {
  TicketLock lock;
  std::optional<db::Connection> connection;
};

// The managed state of a windowed run: one instance, created by the setup hook, alive until the
// process ends.
struct Archive {
  std::filesystem::path dir;  // the data directory; never changes
  Reader reader;
  // Held by one writing job at a time for the whole of its database work, and by the first-run
  // import; the writing commands take their places in its line in the order the page called them
  // (the dispatcher draws them), so their writes land in that order. Shared so that a job owns its
  // own handle on it.
  std::shared_ptr<WriteLock> write_lock = std::make_shared<WriteLock>();
};

// The text of a job that ended abnormally, as the page sees it.
std::string job_failure(uint64_t job, std::exception_ptr fault);

// Runs `job` (→ std::expected<T, std::string>) on a blocking thread without any lock; `done`
// receives its result on a worker thread. A fault that escapes the job becomes its failure text.
// `at_end`: whether the end of the run waits for the job.
template <class T, class Job, class Done>
void blocking(Runtime& runtime, Job job, Done done, Runtime::AtEnd at_end = Runtime::AtEnd::wait) {
  uint64_t id = runtime.next_job_id();
  runtime.spawn_blocking(
      [&runtime, id, job = std::move(job), done = std::move(done)]() mutable {
        auto result = [&]() -> std::expected<T, std::string> {
          try {
            return job();
          } catch (...) {
            return std::unexpected(job_failure(id, std::current_exception()));
          }
        }();
        runtime.spawn([done = std::move(done), result = std::move(result)]() mutable {
          done(std::move(result));
        });
      },
      at_end);
}

// Runs `operation` (db::Connection& → std::expected<T, std::string>) as one writing job: on a
// blocking thread, at the turn of `place` in the archive's write lock, on a fresh read-write
// connection that is closed before the turn ends. `done` receives the operation's value or one
// error text on a worker thread, after the turn has ended. The calling task does not wait.
//
// A fault that escapes the operation poisons the write lock for the rest of the run; every later
// job then fails with the poisoned-lock text without opening the database. When the run stops, a
// job of `at_end` wait (one that needs the site) still waiting for its turn gives up with CLOSING,
// and one not yet started is dropped; a job of `at_end` finish (a short local write) waits for its
// turn and runs whatever the stop. A job of `at_end` wait that runs when the stop comes gives the
// archive back at once: its connection ends every statement from then on (db::StopInterrupts),
// what it had not committed is rolled back, and its command's requests to the site end too.
template <class T, class Operation, class Done>
void writing(Runtime& runtime, const Archive& archive, TicketLock::Ticket place,
             Operation operation, Done done, Runtime::AtEnd at_end = Runtime::AtEnd::wait) {
  const std::stop_token stop =
      at_end == Runtime::AtEnd::finish ? std::stop_token() : runtime.stop_token();
  blocking<T>(
      runtime,
      [dir = archive.dir, lock = archive.write_lock, place = std::move(place), stop,
       operation = std::move(operation)]() mutable -> std::expected<T, std::string> {
        if (!place.wait(stop)) return std::unexpected(std::string(CLOSING));
        struct EndOfTurn {
          TicketLock::Ticket& place;
          ~EndOfTurn() { place.leave(); }
        } end_of_turn{place};
        if (lock->poisoned()) return std::unexpected(std::string(POISONED));
        try {
          auto conn = db::open(dir);
          if (!conn) return std::unexpected(conn.error());
          db::StopInterrupts interrupts(*conn, stop);
          return operation(*conn);  // the connection closes before the turn ends
        } catch (...) {
          lock->poison();
          throw;
        }
      },
      std::move(done), at_end);
}

// As above, with a place drawn now.
template <class T, class Operation, class Done>
void writing(Runtime& runtime, const Archive& archive, Operation operation, Done done) {
  writing<T>(runtime, archive, TicketLock::take(archive.write_lock), std::move(operation),
             std::move(done));
}

}  // namespace app
