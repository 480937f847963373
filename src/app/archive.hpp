// The state that the page's commands share, and the one path by which they write.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/runtime.hpp"
#include "db/db.hpp"

namespace app {

inline constexpr const char* POISONED = "poisoned lock: another task failed inside";

// The result of a job that gave up waiting for the write lock because the program is closing.
// Nobody reads it: the page has gone with its window.
inline constexpr const char* CLOSING = "the program is closing";

// A mutex that remembers a holder that failed: once a holder ends abnormally the lock stays
// poisoned for the rest of the run, and every later holder is told so. A waiter can give up when
// a stop is requested.
class PoisonLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  // Waits for the lock until `stop` is requested; false then, without the lock, even when the
  // lock came free in the same moment.
  bool lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    free_.wait(guard, stop, [this] { return !held_; });
    if (stop.stop_requested()) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    free_.notify_all();  // a waiter that has just given up must not swallow the wake-up
  }
  // Only while held.
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable_any free_;
  bool held_ = false;
  bool poisoned_ = false;
};

// The page's read-only connection: opened by the first `query` whose open succeeds, then kept for
// the whole run. Used by one read at a time, on a blocking thread, under `lock`.
struct Reader {
  PoisonLock lock;
  std::optional<db::Connection> connection;
};

// The managed state of a windowed run: one instance, created by the setup hook, alive until the
// process ends.
struct Archive {
  std::filesystem::path dir;  // the data directory; never changes
  Reader reader;
  // Held by one writing job at a time for the whole of its database work, and by the first-run
  // import. Shared so that a job owns its own handle on it.
  std::shared_ptr<PoisonLock> write_lock = std::make_shared<PoisonLock>();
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
// blocking thread, under the archive's write lock, on a fresh read-write connection that is
// closed before the lock is released. `done` receives the operation's value or one error text on
// a worker thread, after the lock is released. The calling task does not wait.
//
// A fault that escapes the operation poisons the write lock for the rest of the run; every later
// job then fails with the poisoned-lock text without opening the database. When the run stops, a
// job still waiting for the lock gives up with CLOSING; the operation itself is given the
// runtime's stop token by its command where it can stop early.
template <class T, class Operation, class Done>
void writing(Runtime& runtime, const Archive& archive, Operation operation, Done done) {
  blocking<T>(
      runtime,
      [dir = archive.dir, lock = archive.write_lock, stop = runtime.stop_token(),
       operation = std::move(operation)]() mutable -> std::expected<T, std::string> {
        if (!lock->lock(stop)) return std::unexpected(std::string(CLOSING));
        std::lock_guard held(*lock, std::adopt_lock);
        if (lock->poisoned()) return std::unexpected(std::string(POISONED));
        try {
          auto conn = db::open(dir);
          if (!conn) return std::unexpected(conn.error());
          return operation(*conn);  // the connection closes before the lock is released
        } catch (...) {
          lock->poison();
          throw;
        }
      },
      std::move(done));
}

}  // namespace app
