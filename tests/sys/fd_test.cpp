// The owning descriptor: closed exactly once, whichever way ownership ends.

#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qz::sys::Fd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosedOnceWhicheverWayOwnershipEnds) {
  auto pipe = qz::sys::make_pipe();
  ASSERT_TRUE(pipe.ok());
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(w, F_GETFD) & FD_CLOEXEC);

  Fd moved(std::move(pipe->read));
  EXPECT_FALSE(pipe->read.valid());
  EXPECT_EQ(moved.get(), r);
  {
    Fd gone = std::move(moved);
  }
  EXPECT_FALSE(is_open(r));

  auto dup = pipe->write.duplicate(100);
  ASSERT_TRUE(dup.ok());
  EXPECT_GE(dup->get(), 100);
  EXPECT_TRUE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC);
  const int d = dup->get();
  dup->reset(pipe->write.release());  // takes the write end over, closes the duplicate
  EXPECT_FALSE(is_open(d));
  EXPECT_TRUE(is_open(w));
  EXPECT_EQ(dup->close(), 0);
  EXPECT_FALSE(is_open(w));
  EXPECT_EQ(dup->close(), 0);  // nothing left to close

  Fd a(::dup(0)), b(::dup(0));
  const int first = a.get();
  a = std::move(b);  // the first is closed by the assignment
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(a.valid());
}

}  // namespace
