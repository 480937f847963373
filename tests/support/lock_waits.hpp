// Tells a test when a connection of this process is waiting for another connection's lock.
// SQLite's busy handler sleeps through its VFS between its tries, so a VFS that passes everything
// to the default one and counts those sleeps sees each wait as it begins.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "support/wait.hpp"

namespace test {

// Installed as the default VFS while it lives: connections opened meanwhile go through it. One at
// a time in a process.
class LockWaits {
 public:
  LockWaits() {
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr || active_ != nullptr) throw std::logic_error("LockWaits");
    vfs_ = *base_;  // the default VFS's methods read its own pAppData: it stays as it is
    vfs_.zName = "velmorin-test-lock-waits";
    vfs_.pNext = nullptr;
    vfs_.xSleep = &LockWaits::sleep;
    active_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~LockWaits() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    active_ = nullptr;
  }
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;

  // The sleeps so far of connections waiting for a lock.
  int sleeps() const { return sleeps_; }

  // The time those sleeps asked for in all: what a busy time-out counts, whatever the clock says
  // on a loaded machine.
  std::chrono::microseconds slept() const { return std::chrono::microseconds(slept_us_.load()); }

  // Waits until a connection has begun to wait for a lock, or `limit` has passed (false).
  bool wait_for_a_waiter(std::chrono::milliseconds limit = PATIENCE) const {
    return wait_until([this] { return sleeps_ > 0; }, limit);
  }

 private:
  static int sleep(sqlite3_vfs* vfs, int micros) {
    ++active_->sleeps_;
    active_->slept_us_ += micros;
    return active_->base_->xSleep(vfs, micros);
  }

  static inline LockWaits* active_ = nullptr;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> sleeps_{0};
  std::atomic<int64_t> slept_us_{0};
};

}  // namespace test
