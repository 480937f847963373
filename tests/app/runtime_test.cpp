// The runtime's thread pool: blocking jobs never wait for each other's thread, and the end of the
// run lets go of what has not started.
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "support/wait.hpp"

namespace {

// A blocking job that waits for one queued after it still sees it run: the pool starts a thread
// for each job that would otherwise wait, even on a runtime of one worker.
TEST(Runtime, BlockingJobsNeverWaitForEachOthersThread) {
  app::Runtime runtime(1);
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

// Once the run stops, a task that had not started is destroyed at once, unrun, and what it holds
// goes with it, though the runtime lives on (as it does to the end of a windowed run); nothing
// spawned afterwards runs, not even when the runtime goes and runs what it still has queued.
TEST(Runtime, StopDropsWhatHasNotStartedAtOnce) {
  auto stopping = std::make_shared<app::Stopping>();
  auto runtime = std::make_unique<app::Runtime>(1, stopping);
  std::promise<void> release;
  std::promise<void> started;
  // The one worker is held, so the next task waits in the queue.
  runtime->spawn([&, go = release.get_future().share()] {
    started.set_value();
    go.wait();
  });
  started.get_future().wait();
  std::atomic<bool> ran = false;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  runtime->spawn([&ran, held = std::move(held)] { ran = true; });
  EXPECT_FALSE(watched.expired());  // the queued task holds it
  EXPECT_TRUE(stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
  EXPECT_TRUE(watched.expired());  // dropped at the stop, not when the runtime goes
  runtime->spawn([&ran] { ran = true; });
  runtime->spawn_blocking([&ran] { ran = true; });
  release.set_value();
  runtime.reset();
  EXPECT_FALSE(ran);
}

}  // namespace
