// Holds a long local job of the archive (a synchronisation, an import) at the step a test names,
// until the run is asked to stop; from then on every later full-text write of that job is held
// until the test releases it, as a long step with much still to do would hold the archive. A job
// that gives the archive back at the stop makes no such write; one that goes on is caught at its
// next one.
//
// It works on every SQLite connection the process opens while it lives (an automatic extension):
// each gets the SQL function `test_hold()` and a commit hook. The archive's full-text table calls
// the function through the trigger of TRIGGERS, which the test creates in the archive first.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "support/wait.hpp"

namespace test {

class HeldJob {
 public:
  // Where the job is held until the stop: at its first full-text row written (a synchronisation's
  // catalogue step), or at its first commit (an import's).
  enum class At { full_text, commit };

  // Calls test_hold() for every full-text row written (its row of document sizes).
  static constexpr const char* TRIGGERS =
      "CREATE TRIGGER held_docsize AFTER INSERT ON articles_fts_docsize BEGIN SELECT test_hold(); "
      "END;";

  HeldJob(At at, std::stop_token stop) : at_(at), stop_(std::move(stop)) {
    if (active_ != nullptr) throw std::logic_error("HeldJob");
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&HeldJob::install));
  }
  ~HeldJob() {
    release();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&HeldJob::install));
    active_ = nullptr;
  }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  // Waits until the job is held at its step (false when it is not within PATIENCE).
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [this] { return held_; });
  }

  // Whether the job wrote a full-text row, or committed, after the stop.
  bool went_on() {
    std::lock_guard lock(mutex_);
    return went_on_;
  }

  // Lets everything held go on, now and from now on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Each connection is known by a number of its own: a new connection may get the memory of one
  // that has closed. The number lives as long as the connection's function.
  struct Tag {
    uint64_t number;
  };

  static int install(sqlite3* db, const char**, const void*) {
    auto* tag = new Tag{++active_->connections_};
    sqlite3_commit_hook(db, &HeldJob::on_commit, tag);
    return sqlite3_create_function_v2(db, "test_hold", 0, SQLITE_UTF8, tag, &HeldJob::on_write,
                                      nullptr, nullptr,
                                      [](void* tag) { delete static_cast<Tag*>(tag); });
  }

  static int on_commit(void* tag) {
    active_->reach(static_cast<Tag*>(tag)->number, At::commit);
    return 0;
  }

  static void on_write(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_null(context);
    active_->reach(static_cast<Tag*>(sqlite3_user_data(context))->number, At::full_text);
  }

  // Before the stop: holds the first connection that reaches `at_` until the stop (or the
  // release). After it: holds that connection at every full-text row and commit until the release;
  // the other connections (the writes behind the job) go their way.
  void reach(uint64_t connection, At point) {
    std::unique_lock lock(mutex_);
    if (!stop_.stop_requested()) {
      if (point != at_ || job_ != 0) return;
      job_ = connection;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, stop_, [this] { return released_; });
      return;
    }
    if (connection != job_) return;
    went_on_ = true;
    changed_.wait(lock, [this] { return released_; });
  }

  static inline HeldJob* active_ = nullptr;
  const At at_;
  const std::stop_token stop_;
  std::atomic<uint64_t> connections_ = 0;

  std::mutex mutex_;  // guards the members below
  std::condition_variable_any changed_;  // also woken by the stop
  uint64_t job_ = 0;  // the connection held at `at_`
  bool held_ = false;
  bool went_on_ = false;
  bool released_ = false;
};

}  // namespace test
