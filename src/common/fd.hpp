// The owner of an open file descriptor.
#pragma once

#include <expected>
#include <string>

namespace common {

// An open file descriptor (or none, -1) that closes itself when it goes, so no early return
// leaks it. Move-only; one thread at a time.
class Fd {
 public:
  Fd() = default;
  // Takes `fd` as ::open gave it: a descriptor, or -1 for none.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now, for a writer that must know whether the file was written: close()
  // may report a write that failed late. The error is an os_error text; the descriptor is gone
  // either way.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

}  // namespace common
