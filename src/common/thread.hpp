// Threads with a stack size of their own, which std::thread cannot give.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace common {

// The longest thread name the system takes, in bytes.
inline constexpr size_t THREAD_NAME_MAX = 15;

// Starts `body` on a new thread with a stack of `stack_size` bytes, named `name` (empty for none).
// With `detached` the thread releases itself when it ends; otherwise the caller must join() it.
// Whatever `body` throws ends the thread alone, as if `body` had returned.
// False when the thread cannot be created, or when `name` is longer than THREAD_NAME_MAX bytes:
// the system would refuse it and leave the thread unnamed.
bool start_thread(size_t stack_size, const std::string& name, bool detached,
                  std::move_only_function<void()> body, pthread_t* thread = nullptr);

}  // namespace common
