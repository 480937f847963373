// The threads of the page's commands: pools that run queued jobs, the blocking threads of their
// network and file work, and how a windowed run ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace app {

// The end of a windowed run: one stop request that every job sees through its token, and a count
// of the jobs still running, so that the end can wait for them, within a bound. Shared by every
// pool of the run; thread-safe.
class Stopping {
 public:
  // Marks one running job from construction to destruction.
  class Running {
   public:
    explicit Running(std::shared_ptr<Stopping> stopping);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    std::shared_ptr<Stopping> stopping_;
  };

  std::stop_token token() const { return source_.get_token(); }

  // Asks every job to stop, then waits until none is running or `deadline` has passed. True when
  // none is left running.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  std::stop_source source_;
  std::mutex mutex_;  // guards running_
  std::condition_variable idle_;
  int running_ = 0;
};

// Whether the end of a windowed run waits for a job, and whether it lets it start:
// - leave: a read, with nothing to lose (and one LIKE comparison cannot be stopped): dropped when
//   it has not started, and the run ends without it when it has;
// - wait: work that writes or uses the site: dropped when it has not started; when it has, the end
//   waits for it (within its bound) so that it can stop at its next step and roll back;
// - finish: a short local write that the page asked for: it runs even when it had not started, and
//   the end waits for it from the moment it is queued.
enum class AtEnd { leave, wait, finish };

// Threads that run queued jobs in the order queued, started as they are needed: one more whenever
// the jobs running or queued outnumber the threads, up to `max_threads`. A thread left idle for
// `idle_time` ends, down to `kept_threads`. A pool of one thread runs its jobs one at a time, in
// the order they were posted: the archive's write line and its page's reads are such pools; the
// runtime's blocking threads are one without a bound, so that a job never waits for another job's
// thread. Thread-safe.
//
// Once the run is stopping, a job that has not started and is not of AtEnd::finish is destroyed
// at once, unrun, and what it holds (a reply, a connection) with it: a pool that kept such jobs
// until it is destroyed would keep them for good in a windowed run, whose pools are never
// destroyed.
class ThreadPool {
 public:
  using Work = std::move_only_function<void()>;

  ThreadPool(std::shared_ptr<Stopping> stopping, size_t max_threads, size_t kept_threads,
             std::chrono::milliseconds idle_time);
  // Joins: what is queued runs first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`, which `at_end` counts for the end of the run. Once the run is stopping, a job
  // not of AtEnd::finish is dropped unrun; once the pool has been joined, every job is.
  void post(Work job, AtEnd at_end);

  // Runs what is queued to its end, then stops the threads; a job queued afterwards is dropped.
  // Only the pool's destruction (in tests) joins.
  void join();

  // The pool's threads now, idle ones included.
  size_t threads();

 private:
  struct Queued {
    Work work;
    AtEnd at_end;
    // Counts the job for the end of the run: from its queueing for AtEnd::finish, from its start
    // for AtEnd::wait.
    std::unique_ptr<Stopping::Running> running;
  };

  void loop(std::list<std::thread>::iterator self);
  // Joins the threads that have ended on their own.
  void reap();
  // Destroys the jobs not yet started, but those of AtEnd::finish: at the stop.
  void drop_unstarted();

  std::shared_ptr<Stopping> stopping_;
  const size_t max_threads_;
  const size_t kept_threads_;
  const std::chrono::milliseconds idle_time_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable ready_;
  std::deque<Queued> queue_;
  size_t busy_ = 0;
  bool joining_ = false;
  bool joined_ = false;
  std::list<std::thread> threads_;  // running or idle
  std::vector<std::thread> ended_;  // left the loop after an idle time; to be joined

  // Declared last: made after, and gone before, what its callback empties.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The blocking threads of the page's commands: their work that may wait (a request to the site, a
// file read) runs there, never on the window's thread, and never in the write line. Owned by the
// dispatcher for the whole run. Thread-safe.
class Runtime {
 public:
  using Work = ThreadPool::Work;

  // A blocking thread idle for longer than this ends, unless it is among the last KEPT_BLOCKING.
  static constexpr std::chrono::milliseconds IDLE_TIME{3000};
  static constexpr size_t KEPT_BLOCKING = 4;

  explicit Runtime(std::shared_ptr<Stopping> stopping = std::make_shared<Stopping>(),
                   std::chrono::milliseconds idle_time = IDLE_TIME);

  // Runs `job` on a blocking thread. There are always at least as many blocking threads as jobs
  // running or queued, a new one being started when needed, so a job never waits for another
  // job's thread: a site search is not held up by another command's request. Once the run is
  // stopping, jobs that have not started are dropped unrun, but those of AtEnd::finish.
  void spawn_blocking(Work job, AtEnd at_end = AtEnd::wait);

  // The blocking threads now, idle ones included.
  size_t blocking_threads() { return blocking_.threads(); }

  // Requested when the run ends: running jobs pass it to what can stop early (a transfer, an
  // import, a synchronisation).
  std::stop_token stop_token() const { return stopping_->token(); }

  // A number for the next job, for the texts of jobs that end abnormally.
  uint64_t next_job_id() { return ++jobs_; }

 private:
  std::shared_ptr<Stopping> stopping_;
  std::atomic<uint64_t> jobs_{0};
  ThreadPool blocking_;
};

}  // namespace app
