// The owner of a file descriptor: it closes exactly once, whoever holds it last.
#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, each in its owner.
std::pair<common::Fd, common::Fd> pipe_ends() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {common::Fd(fds[0]), common::Fd(fds[1])};
}

// The descriptor follows its owner through moves and is closed when the last one goes; an
// assignment closes what the target held.
TEST(Fd, ClosesOnceWhenItsLastOwnerGoes) {
  auto [read_end, write_end] = pipe_ends();
  ASSERT_TRUE(read_end.valid() && write_end.valid());
  const int r = read_end.get(), w = write_end.get();
  {
    common::Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), r);
    EXPECT_TRUE(is_open(r));
    moved = std::move(write_end);  // closes the read end, takes the write end
    EXPECT_FALSE(is_open(r));
    EXPECT_EQ(moved.get(), w);
    EXPECT_TRUE(is_open(w));
  }
  EXPECT_FALSE(is_open(w));
}

// close() says whether the system closed it, and leaves nothing for the destructor to close.
TEST(Fd, CloseReportsTheSystemsAnswer) {
  auto [read_end, write_end] = pipe_ends();
  const int r = read_end.get();
  EXPECT_TRUE(read_end.close().has_value());
  EXPECT_FALSE(read_end.valid());
  EXPECT_FALSE(is_open(r));
  EXPECT_EQ(common::Fd().close().error(), "Bad file descriptor (os error 9)");
}

}  // namespace
