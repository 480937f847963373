#include "app/runtime.hpp"

#include <asio/post.hpp>
#include <memory>

namespace app {

Runtime::Runtime(unsigned workers) : workers_(workers) {}

Runtime::~Runtime() {
  workers_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Runtime::spawn(Work task) {
  // asio copies nothing it is given but keeps handlers movable; a shared owner keeps that so.
  asio::post(workers_, [work = std::make_shared<Work>(std::move(task))] { (*work)(); });
}

void Runtime::spawn_blocking(Work job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (busy_ + queue_.size() > threads_.size()) threads_.emplace_back([this] { blocking_loop(); });
  ready_.notify_one();
}

void Runtime::blocking_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, nothing left to run
    Work job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --busy_;
  }
}

}  // namespace app
