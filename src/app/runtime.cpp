#include "app/runtime.hpp"

#include <algorithm>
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

ThreadPool::ThreadPool(std::shared_ptr<Stopping> stopping, size_t max_threads, size_t kept_threads,
                       std::chrono::milliseconds idle_time)
    : stopping_(std::move(stopping)),
      max_threads_(max_threads),
      kept_threads_(kept_threads),
      idle_time_(idle_time) {
  on_stop_.emplace(stopping_->token(), [this] { drop_unstarted(); });
}

ThreadPool::~ThreadPool() {
  on_stop_.reset();
  join();
}

void ThreadPool::post(Work job, AtEnd at_end) {
  reap();
  std::lock_guard lock(mutex_);
  // Checked under the lock that drop_unstarted takes: a job is either dropped there or not queued.
  if (joined_ || (at_end != AtEnd::finish && stopping_->token().stop_requested())) return;
  Queued queued{std::move(job), at_end, nullptr};
  if (at_end == AtEnd::finish) queued.running = std::make_unique<Stopping::Running>(stopping_);
  queue_.push_back(std::move(queued));
  if (busy_ + queue_.size() > threads_.size() && threads_.size() < max_threads_) {
    // The new thread waits for the lock held here, so it finds its own entry filled in.
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, self] {
      try {
        loop(self);
      } catch (...) {
        // The loop catches its jobs' faults; should anything else escape it, it ends this
        // thread, never the process.
      }
    });
  }
  ready_.notify_one();
}

void ThreadPool::drop_unstarted() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    std::deque<Queued> kept;
    for (auto& queued : queue_) {
      (queued.at_end == AtEnd::finish ? kept : dropped).push_back(std::move(queued));
    }
    queue_.swap(kept);
  }
  // Destroyed here, outside the lock: what a job holds (a reply, a connection) may take locks
  // of its own as it goes.
}

size_t ThreadPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& thread : ended) thread.join();  // each has left its loop: the join is immediate
}

// Besides the idle ones (see loop), a thread ends only when the queue is empty and the pool is
// joining. A job that posts while the pool joins is run by its own thread, which is still in the
// loop. The threads are not taken out of the list while the pool joins.
void ThreadPool::join() {
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
  }
  ready_.notify_all();
  for (;;) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (!ended_.empty()) {
        thread = std::move(ended_.back());
        ended_.pop_back();
      } else {
        auto next = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.joinable(); });
        if (next == threads_.end()) {
          joined_ = true;
          break;
        }
        thread = std::move(*next);
      }
    }
    thread.join();
  }
}

// `self` is this thread's entry in the list. A thread idle for the idle time leaves the list,
// unless it is among the last kept ones, and is joined by the next post (or the next thread that
// leaves, or the join).
void ThreadPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool woken =
        ready_.wait_for(lock, idle_time_, [this] { return !queue_.empty() || joining_; });
    if (!woken) {
      if (threads_.size() <= kept_threads_) continue;
      std::vector<std::thread> ended;
      ended.swap(ended_);
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      lock.unlock();
      for (auto& thread : ended) thread.join();
      return;
    }
    if (queue_.empty()) return;  // joining, nothing left to run
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    {
      // Counted before the lock is let go, so the end of the run either dropped it or waits
      // for it.
      if (queued.at_end == AtEnd::wait)
        queued.running = std::make_unique<Stopping::Running>(stopping_);
      lock.unlock();
      try {
        queued.work();
      } catch (...) {
        // blocking() and writing() turn a job's fault into its reply; what escapes even that must
        // not end the thread, nor leave it counted busy.
      }
      queued.work = nullptr;
      queued.running.reset();
    }
    lock.lock();
    --busy_;
  }
}

Runtime::Runtime(std::shared_ptr<Stopping> stopping, std::chrono::milliseconds idle_time)
    : stopping_(std::move(stopping)),
      blocking_(stopping_, std::numeric_limits<size_t>::max(), KEPT_BLOCKING, idle_time) {}

void Runtime::spawn_blocking(Work job, AtEnd at_end) { blocking_.post(std::move(job), at_end); }

}  // namespace app
