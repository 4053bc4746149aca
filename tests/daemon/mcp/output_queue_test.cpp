// The output of `qz mcp`: a tool call's thread writes its own frame when nothing is ahead of it, else the
// frame waits its turn behind the queued ones; every frame is one whole line, in order, and a failed write
// drops what follows and says so to whoever waits for a frame.

#include "daemon/mcp/output_queue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qz::mcp {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
      // The writing end blocks, as standard output does.
      ::fcntl(w, F_SETFL, 0);
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // What the pipe holds now, without waiting.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST(McpOutputQueue, ACallWritesItsFrameItselfWhenNothingIsAhead) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  OutputQueue q(p.w);
  auto written = std::make_shared<Written>();
  // No writer thread runs: the line is in the pipe when write() returns.
  q.write(R"({"id":1})", written);
  EXPECT_EQ(p.drain(), "{\"id\":1}\n");
  EXPECT_TRUE(written->wait());
}

TEST(McpOutputQueue, ACallsFrameWaitsBehindQueuedOnesAndAllGoInOrder) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  OutputQueue q(p.w);
  q.hold();
  q.push(R"({"id":1})");
  auto second = std::make_shared<Written>();
  q.write(R"({"id":2})", second);
  EXPECT_EQ(p.drain(), "");  // nothing jumped the queue
  std::thread writer([&] { q.write_until_done(); });
  EXPECT_TRUE(second->wait());
  q.write(R"({"id":3})");
  q.release();
  writer.join();
  EXPECT_EQ(p.drain(), "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
}

// Frames written at once from many threads, directly or through the writer, arrive as whole lines.
TEST(McpOutputQueue, FramesFromManyThreadsStayWholeLines) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  ::fcntl(p.r, F_SETFL, 0);
  OutputQueue q(p.w);
  constexpr int kThreads = 4, kFrames = 200;
  const std::string body(3000, 'x');
  q.hold();
  std::thread writer([&] { q.write_until_done(); });
  std::thread reader_thread;
  std::string got;
  reader_thread = std::thread([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(p.r, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> calls;
  for (int t = 0; t < kThreads; ++t)
    calls.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string frame = std::to_string(t) + ":" + body;
        if (i % 2 == 0) q.write(frame);
        else q.push(frame);
      }
    });
  for (auto& c : calls) c.join();
  q.release();
  writer.join();
  ::close(p.w);
  p.w = -1;
  reader_thread.join();
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = got.substr(start, nl - start);
    ASSERT_EQ(line.size(), 2 + body.size()) << "line " << lines;
    EXPECT_EQ(line.substr(2), body);
  }
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kFrames));
}

// A call writing its own frame into a full output: a frame queued meanwhile is the writer's once that line
// is done, though the writer slept through the call's line, and the writer ends after it.
TEST(McpOutputQueue, AFrameQueuedWhileACallWritesIsWrittenAfterIt) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  ::fcntl(p.w, F_SETFL, O_NONBLOCK);
  std::string filler;
  const std::string chunk(4096, '.');
  while (::write(p.w, chunk.data(), chunk.size()) > 0) filler += chunk;
  ::fcntl(p.w, F_SETFL, 0);
  OutputQueue q(p.w);
  q.hold();
  std::thread writer([&] { q.write_until_done(); });
  q.hold();
  std::thread call([&] {
    q.write(R"({"id":1})");
    q.release();
  });
  q.push(R"({"id":2})");
  q.release();
  std::string got;
  ::fcntl(p.r, F_SETFL, 0);
  char buf[8192];
  while (got.find("{\"id\":1}\n") == std::string::npos || got.find("{\"id\":2}\n") == std::string::npos) {
    const ssize_t n = ::read(p.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  call.join();
  writer.join();
  EXPECT_EQ(got.substr(0, filler.size()), filler);
  const std::string frames = got.substr(filler.size());
  EXPECT_TRUE(frames == "{\"id\":1}\n{\"id\":2}\n" || frames == "{\"id\":2}\n{\"id\":1}\n") << frames;
}

// A runtime worker never waits on the output: a frame the output cannot take at once goes to the writer
// thread, and one it can is written at once.
TEST(McpOutputQueue, AnOfferedFrameTheOutputCannotTakeAtOnceGoesToTheWriter) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  OutputQueue q(p.w);
  q.offer(R"({"id":0})");
  EXPECT_EQ(p.drain(), "{\"id\":0}\n");

  ::fcntl(p.w, F_SETFL, O_NONBLOCK);
  std::string filler;
  const std::string chunk(4096, '.');
  while (::write(p.w, chunk.data(), chunk.size()) > 0) filler += chunk;
  ::fcntl(p.w, F_SETFL, 0);
  q.hold();
  std::thread writer([&] { q.write_until_done(); });
  // Neither blocks: the pipe is full, and the second is longer than the output takes whole.
  q.offer(R"({"id":1})");
  const std::string long_frame = "{\"id\":2,\"text\":\"" + std::string(8192, 'x') + "\"}";
  q.offer(long_frame);
  q.release();
  std::string got;
  ::fcntl(p.r, F_SETFL, 0);
  char buf[8192];
  const std::string want = filler + "{\"id\":1}\n" + long_frame + "\n";
  while (got.size() < want.size()) {
    const ssize_t n = ::read(p.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(got, want);
}

TEST(McpOutputQueue, AFailedWriteDropsTheFrameAndEveryLaterOne) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ASSERT_GE(p.r, 0);
  ::close(p.r);
  p.r = -1;
  OutputQueue q(p.w);
  auto first = std::make_shared<Written>();
  q.write(R"({"id":1})", first);
  EXPECT_FALSE(first->wait());
  auto later = std::make_shared<Written>();
  q.write(R"({"id":2})", later);
  EXPECT_FALSE(later->wait());
  // The writer has nothing left to do.
  q.write_until_done();
}

}  // namespace
}  // namespace qz::mcp
