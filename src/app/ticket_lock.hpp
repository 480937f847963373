// A lock that serves its waiters first come, first served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

namespace app {

// A lock whose holders take their turns in the order in which they drew their numbers: a mutex
// hands itself to its waiters in no fixed order, so writes that must land in the order the page
// made them cannot race for one. A place in the line (a Ticket) can be drawn long before the turn
// is waited for, on another thread than the wait: the dispatcher draws it when the page's call
// comes, and the job that writes waits for it later. A place given up (its ticket dropped unused,
// or a wait stopped) is skipped. Thread-safe.
class TicketLock {
 public:
  // A place in the line of one lock; move-only. Destroyed, or left, it passes the turn on, whether
  // its turn had come or not. Keeps its lock alive.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : lock_(std::move(other.lock_)), number_(other.number_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        leave();
        lock_ = std::move(other.lock_);
        number_ = other.number_;
      }
      return *this;
    }
    ~Ticket() { leave(); }

    // Waits for this place's turn; true once it has come. Gives up when `stop` is requested first:
    // false, the place left.
    bool wait(std::stop_token stop = {}) {
      if (!lock_) return false;
      if (lock_->await(number_, stop)) return true;
      leave();
      return false;
    }

    // Ends the turn, or gives up the place before it came. Nothing when already left.
    void leave() {
      if (auto lock = std::move(lock_)) lock->finish(number_);
    }

    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class TicketLock;
    std::shared_ptr<TicketLock> lock_;
    uint64_t number_ = 0;
  };

  // Draws the next place in the line of `lock`.
  static Ticket take(std::shared_ptr<TicketLock> lock) {
    Ticket ticket;
    ticket.number_ = lock->draw();
    ticket.lock_ = std::move(lock);
    return ticket;
  }

  // BasicLockable, for a holder on one thread: draws a place now and waits for its turn.
  void lock() { await(draw(), {}); }
  // As lock(), giving up when `stop` is requested first: false then, and the place is left.
  bool lock(std::stop_token stop) {
    const uint64_t number = draw();
    if (await(number, stop)) return true;
    finish(number);
    return false;
  }
  // Ends the turn of the holder that took the lock with lock().
  void unlock() {
    uint64_t holder;
    {
      std::lock_guard guard(mutex_);
      holder = serving_;
    }
    finish(holder);
  }

 private:
  uint64_t draw() {
    std::lock_guard guard(mutex_);
    return next_++;
  }

  bool await(uint64_t number, std::stop_token stop) {
    std::unique_lock guard(mutex_);
    return turn_.wait(guard, stop, [&] { return serving_ == number; });
  }

  // Marks `number` done; the turn moves past every done place at the front of the line.
  void finish(uint64_t number) {
    {
      std::lock_guard guard(mutex_);
      done_.insert(number);
      while (!done_.empty() && *done_.begin() == serving_) {
        done_.erase(done_.begin());
        ++serving_;
      }
    }
    turn_.notify_all();  // every waiter checks whether its number is now served
  }

  std::mutex mutex_;  // guards the members below
  std::condition_variable_any turn_;
  uint64_t next_ = 0;        // the number the next place draws
  uint64_t serving_ = 0;     // the number whose turn it is
  std::set<uint64_t> done_;  // places at or after serving_ that have ended or been given up
};

// The archive's write lock: a TicketLock that also remembers a holder that failed. Once a holder
// ends abnormally the lock stays poisoned for the rest of the run, and every later holder is told
// so.
class WriteLock : public TicketLock {
 public:
  // Only while held.
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }

 private:
  bool poisoned_ = false;  // read and written only by the holder of the turn
};

}  // namespace app
