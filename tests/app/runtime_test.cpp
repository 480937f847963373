// The pools of the run: blocking jobs never wait for each other's thread, a pool of one thread (the
// write line) runs its jobs in turn, and the end of the run lets go of what has not started.
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "support/wait.hpp"

namespace {

// A blocking job that waits for one queued after it still sees it run: the pool starts a thread
// for each job that would otherwise wait.
TEST(Runtime, BlockingJobsNeverWaitForEachOthersThread) {
  app::Runtime runtime;
  std::promise<void> second_ran;
  std::promise<bool> first_saw;
  runtime.spawn_blocking([&, ran = second_ran.get_future()]() mutable {
    first_saw.set_value(ran.wait_for(test::PATIENCE) == std::future_status::ready);
  });
  runtime.spawn_blocking([&] { second_ran.set_value(); });
  auto saw = first_saw.get_future();
  ASSERT_EQ(saw.wait_for(test::PATIENCE), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

// Once the run stops, a job that had not started is destroyed at once, unrun, and what it holds
// goes with it, though the pool lives on (as it does to the end of a windowed run); nothing posted
// afterwards runs, not even when the pool goes and runs what it still has queued.
TEST(Runtime, StopDropsWhatHasNotStartedAtOnce) {
  auto stopping = std::make_shared<app::Stopping>();
  auto line = std::make_unique<app::ThreadPool>(stopping, 1, 0, app::Runtime::IDLE_TIME);
  std::promise<void> release;
  std::promise<void> started;
  // The line's one thread is held, so the next job waits in the queue.
  line->post(
      [&, go = release.get_future().share()] {
        started.set_value();
        go.wait();
      },
      app::AtEnd::leave);
  started.get_future().wait();
  std::atomic<bool> ran = false;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  line->post([&ran, held = std::move(held)] { ran = true; }, app::AtEnd::wait);
  EXPECT_FALSE(watched.expired());  // the queued job holds it
  EXPECT_TRUE(stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
  EXPECT_TRUE(watched.expired());  // dropped at the stop, not when the pool goes
  line->post([&ran] { ran = true; }, app::AtEnd::wait);
  release.set_value();
  line.reset();
  EXPECT_FALSE(ran);
}

// A burst of blocking jobs starts a thread for each; once they have all ended, the threads left
// idle end too, down to the few the runtime keeps.
TEST(Runtime, IdleBlockingThreadsEnd) {
  const size_t before = test::thread_count();
  app::Runtime runtime(std::make_shared<app::Stopping>(), std::chrono::milliseconds(200));
  constexpr size_t BURST = 1000;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<size_t> started = 0;
  std::atomic<size_t> ended = 0;
  for (size_t i = 0; i < BURST; ++i) {
    runtime.spawn_blocking([&, go] {
      ++started;
      go.wait();
      ++ended;
    });
  }
  // Every job waits for the others at once: each has a thread of its own.
  ASSERT_TRUE(test::wait_until([&] { return started == BURST; }));
  EXPECT_GE(runtime.blocking_threads(), BURST);
  release.set_value();
  ASSERT_TRUE(test::wait_until([&] { return ended == BURST; }));
  EXPECT_TRUE(test::wait_until([&] {
    return runtime.blocking_threads() <= app::Runtime::KEPT_BLOCKING;
  })) << runtime.blocking_threads();
  // The process's own count: the threads have ended, not just left the pool's list.
  EXPECT_TRUE(test::wait_until([&] {
    return test::thread_count() <= before + 1 + app::Runtime::KEPT_BLOCKING;
  })) << test::thread_count();
  // The pool still serves what comes next.
  std::promise<void> ran;
  runtime.spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(test::PATIENCE), std::future_status::ready);
}

// A job whose fault escapes it leaves its thread free for the next job: neither the write line (one
// thread) nor the blocking threads are used up by faults, however many come.
TEST(Runtime, AFaultyJobLeavesItsThreadFree) {
  auto stopping = std::make_shared<app::Stopping>();
  app::Runtime runtime(stopping);
  app::ThreadPool line(stopping, 1, 0, app::Runtime::IDLE_TIME);
  struct Case {
    const char* pool;
    std::function<void(app::ThreadPool::Work)> post;
  };
  const Case cases[] = {
      {"line", [&](app::ThreadPool::Work job) { line.post(std::move(job), app::AtEnd::leave); }},
      {"blocking",
       [&](app::ThreadPool::Work job) {
         runtime.spawn_blocking(std::move(job), app::AtEnd::leave);
       }},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) c.post([] { throw std::runtime_error("fault"); });
    std::promise<void> ran;
    c.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(test::PATIENCE), std::future_status::ready) << c.pool;
  }
}

}  // namespace
