// Threads with a stack size and a name of their own.
#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/faults.hpp"

namespace {

// The name a new thread sees itself under, or "not started".
std::string started_name(const std::string& name) {
  std::string seen = "unnamed";
  pthread_t thread;
  bool started = common::start_thread(
      64 * 1024, name, false,
      [&seen] {
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
      },
      &thread);
  if (!started) return "not started";
  pthread_join(thread, nullptr);
  return seen;
}

// A name the system would refuse is refused when the thread is started, not silently dropped.
TEST(Thread, NamesTheSystemTakes) {
  EXPECT_EQ(started_name("velmorin-ctx"), "velmorin-ctx");
  EXPECT_EQ(started_name("fifteen-bytes-x"), "fifteen-bytes-x");
  EXPECT_EQ(started_name("velmorin-context"), "not started");  // 16 bytes
}

}  // namespace

// Whatever a thread's body throws ends that thread as if the body had returned: the thread can be
// joined, and the process goes on.
TEST(Thread, AFaultEndsTheThreadAlone) {
  for (const test::Fault& fault : test::FAULTS) {
    bool reached = false;
    pthread_t thread;
    ASSERT_TRUE(common::start_thread(
        64 * 1024, "", false,
        [&] {
          reached = true;
          fault.raise();
        },
        &thread))
        << fault.name;
    EXPECT_EQ(pthread_join(thread, nullptr), 0) << fault.name;
    EXPECT_TRUE(reached) << fault.name;
  }
}
