// What a thread's work may throw, for the tests that show it ends that work alone.
#pragma once

#include <new>
#include <stdexcept>

namespace test {

struct Fault {
  const char* name;
  void (*raise)();
};

// Memory running out, an error of the program, and something that is no exception at all.
inline constexpr Fault FAULTS[] = {
    {"out of memory", [] { throw std::bad_alloc(); }},
    {"a runtime error", [] { throw std::runtime_error("broken"); }},
    {"no exception", [] { throw 42; }},
};

}  // namespace test
