// The runtime of the page's asynchronous commands: a few worker threads for the command tasks and
// a pool of blocking threads for their database and network jobs.
#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app {

// Owned by the dispatcher for the whole run. Thread-safe.
class Runtime {
 public:
  using Work = std::move_only_function<void()>;

  explicit Runtime(unsigned workers = 4);
  // Runs what was started to its end, then stops the threads; only tests destroy a runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. A task never waits for a lock, the database or the site: it hands
  // that work to spawn_blocking and goes on.
  void spawn(Work task);

  // Runs `job` on a blocking thread. There are always at least as many blocking threads as jobs
  // running or queued, a new one being started when needed, so a job never waits for another
  // job's thread: a site search is not held up by writes queued behind a synchronisation.
  void spawn_blocking(Work job);

  // A number for the next job, for the texts of jobs that end abnormally.
  uint64_t next_job_id() { return ++jobs_; }

 private:
  void blocking_loop();

  asio::thread_pool workers_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable ready_;
  std::deque<Work> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  std::atomic<uint64_t> jobs_{0};
};

}  // namespace app
