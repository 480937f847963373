#include "app/runtime.hpp"

#include <asio/post.hpp>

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

Runtime::Runtime(unsigned workers, std::shared_ptr<Stopping> stopping)
    : stopping_(std::move(stopping)), workers_(workers) {
  on_stop_.emplace(stopping_->token(), [this] { drop_unstarted(); });
}

Runtime::~Runtime() {
  on_stop_.reset();
  workers_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_threads_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Runtime::spawn(Work task) {
  if (stopping_->token().stop_requested()) return;
  // asio copies nothing it is given but keeps handlers movable; a shared owner keeps that so.
  asio::post(workers_, [work = std::make_shared<Work>(std::move(task))] {
    try {
      (*work)();
    } catch (...) {
      // A task answers its own faults; what escapes even that must not end the worker.
    }
  });
}

void Runtime::spawn_blocking(Work job, AtEnd at_end) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that drop_unstarted takes: a job is either dropped there or not queued.
  if (stopping_->token().stop_requested()) return;
  queue_.emplace_back(std::move(job), at_end);
  if (busy_ + queue_.size() > threads_.size()) {
    threads_.emplace_back([this] {
      try {
        blocking_loop();
      } catch (...) {
        // The loop catches its jobs' faults; should anything else escape it, it ends this
        // thread, never the process.
      }
    });
  }
  ready_.notify_one();
}

void Runtime::drop_unstarted() {
  std::deque<std::pair<Work, AtEnd>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  workers_.stop();  // tasks not yet begun are never run
}

void Runtime::blocking_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return !queue_.empty() || stopping_threads_; });
    if (queue_.empty()) return;  // stopping, nothing left to run
    auto [job, at_end] = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    {
      // Counted before the lock is let go, so the end of the run either dropped it or waits
      // for it.
      std::optional<Stopping::Running> running;
      if (at_end == AtEnd::wait) running.emplace(stopping_);
      lock.unlock();
      try {
        job();
      } catch (...) {
        // blocking() and writing() turn a job's fault into its reply; nothing else may end
        // the thread.
      }
      job = nullptr;
    }
    lock.lock();
    --busy_;
  }
}

}  // namespace app
