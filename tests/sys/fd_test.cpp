// The owning descriptor: closed exactly once, whichever way ownership ends.

#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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
  { Fd gone = std::move(moved); }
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

// Several pipe buffers through a non-blocking end: the writer waits for room instead of failing, and the
// reader gets every byte in order.
TEST(WriteAll, WaitsOnAFullNonBlockingDescriptorAndDeliversEveryByte) {
  auto pipe = qz::sys::make_pipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  auto written = qz::sys::write_all(pipe->write.get(), sent);
  pipe->write.reset();
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(got, sent);

  auto refused = qz::sys::write_all(pipe->read.get(), "x");  // the read end takes no writes
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error(), EBADF);
  EXPECT_TRUE(qz::sys::write_all(pipe->read.get(), "").ok());  // nothing to write: no call at all
}

}  // namespace
