// Waiting for a state instead of for a fixed time: a loaded machine stretches every delay, so a
// test waits for what it needs to see, with a deadline far above the time it normally takes.
#pragma once

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace test {

// How long a test waits for a state that normally comes within a second.
inline constexpr std::chrono::seconds PATIENCE{30};

// Reads `done()` every few milliseconds until it is true (true) or `limit` has passed (false).
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = PATIENCE) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads this process has now (Linux), for a test to see a thread that it started end.
inline size_t thread_count() {
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

}  // namespace test
