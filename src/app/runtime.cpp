#include "app/runtime.hpp"

#include <limits>
#include <utility>

namespace app {

Stopping::Running::Running(std::shared_ptr<Stopping> stopping) : stopping_(std::move(stopping)) {
  std::lock_guard lock(stopping_->mutex_);
  ++stopping_->running_;
}

Stopping::Running::~Running() {
  {
    std::lock_guard lock(stopping_->mutex_);
    --stopping_->running_;
  }
  stopping_->idle_.notify_all();
}

bool Stopping::stop(std::chrono::steady_clock::time_point deadline) {
  source_.request_stop();
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

ThreadPool::ThreadPool(std::shared_ptr<Stopping> stopping, size_t max_threads)
    : stopping_(std::move(stopping)), max_threads_(max_threads) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::post(Work job, bool waited_for) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that drop_unstarted takes: a job is either dropped there or not queued.
  if (joined_ || stopping_->token().stop_requested()) return;
  queue_.emplace_back(std::move(job), waited_for);
  if (busy_ + queue_.size() > threads_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] {
      try {
        loop();
      } catch (...) {
        // The loop catches its jobs' faults; should anything else escape it, it ends this
        // thread, never the process.
      }
    });
  }
  ready_.notify_one();
}

void ThreadPool::drop_unstarted() {
  std::deque<std::pair<Work, bool>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  // Destroyed here, outside the lock: what a job holds (a reply, a connection) may take locks
  // of its own as it goes.
}

// A thread ends only when the queue is empty and the pool is joining. A job that posts while the
// pool joins is run by its own thread, which is still in the loop.
void ThreadPool::join() {
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
  }
  ready_.notify_all();
  for (size_t next = 0;; ++next) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (next == threads_.size()) {
        joined_ = true;
        break;
      }
      thread = std::move(threads_[next]);
    }
    if (thread.joinable()) thread.join();  // joined already when join() runs again
  }
}

void ThreadPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return !queue_.empty() || joining_; });
    if (queue_.empty()) return;  // joining, nothing left to run
    auto [job, waited_for] = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    {
      // Counted before the lock is let go, so the end of the run either dropped it or waits
      // for it.
      std::optional<Stopping::Running> running;
      if (waited_for) running.emplace(stopping_);
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A task answers its own faults, and blocking() and writing() turn a job's fault into
        // its reply; what escapes even that must not end the thread.
      }
      job = nullptr;
    }
    lock.lock();
    --busy_;
  }
}

Runtime::Runtime(unsigned workers, std::shared_ptr<Stopping> stopping)
    : stopping_(std::move(stopping)),
      workers_(stopping_, workers),
      blocking_(stopping_, std::numeric_limits<size_t>::max()) {
  on_stop_.emplace(stopping_->token(), [this] {
    workers_.drop_unstarted();
    blocking_.drop_unstarted();
  });
}

// The workers are joined first: the tasks they run may still queue blocking jobs, which then run;
// the tasks those jobs hand back once the workers are joined are dropped.
Runtime::~Runtime() {
  on_stop_.reset();
  workers_.join();
  blocking_.join();
}

void Runtime::spawn(Work task) { workers_.post(std::move(task), false); }

void Runtime::spawn_blocking(Work job, AtEnd at_end) {
  blocking_.post(std::move(job), at_end == AtEnd::wait);
}

}  // namespace app
