#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fs.hpp"

namespace common {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing drops what the descriptor holds with it: an flock() lock, a file's last reference.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Fd::close() {
  // Linux frees the descriptor even when close() fails (EINTR included): it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace common
