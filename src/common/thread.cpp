#include "common/thread.hpp"

#include <memory>

namespace common {

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run(void* data) {
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (...) {
    // A body answers for its own faults; one that escapes it ends this thread, never the process.
  }
  return nullptr;
}

}  // namespace

bool start_thread(size_t stack_size, const std::string& name, bool detached,
                  std::move_only_function<void()> body, pthread_t* thread) {
  if (name.size() > THREAD_NAME_MAX) return false;
  auto start = std::make_unique<Start>(name, std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int err = pthread_create(&id, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return false;
  start.release();  // the thread owns it now
  if (thread) *thread = id;
  return true;
}

}  // namespace common
