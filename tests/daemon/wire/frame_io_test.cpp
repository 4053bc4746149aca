// Frame I/O over a real socket pair: the reader's caps and line ends, the batching writer, error frames.

#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/notifications.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/rt_fixture.hpp"

namespace qz::wire {
namespace {

using Sock = boost::asio::local::stream_protocol::socket;
using rt::awaitable;

class FrameIoTest : public rt::testing::RtTest {
 public:
  using RtTest::run;
};

struct Read {
  std::vector<std::string> frames;  // frames read before the end or the error
  std::string error;                // empty: ended cleanly
};

// Writes `bytes` from a plain thread (more than a socket buffer holds must be read while it is written),
// closes the writing side, and reads frames with `cap` until the end or an error.
Read read_all(FrameIoTest& t, std::string bytes, std::uint64_t cap) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  std::thread writer([fd = fds[0], bytes] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader stopped early and closed its end
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Read out = t.run([fd = fds[1], cap]() -> awaitable<Read> {
    auto ex = co_await boost::asio::this_coro::executor;
    Sock b(ex, boost::asio::local::stream_protocol(), fd);
    BufferedReader<Sock> reader(std::move(b));
    Read out;
    for (;;) {
      auto f = co_await read_frame(reader, cap);
      if (!f.ok()) {
        out.error = f.error().to_string();
        break;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
    co_return out;
  });
  writer.join();
  return out;
}

TEST_F(FrameIoTest, ReadsFramesWithinTheCap) {
  const std::string k4096(4096, 'a'), k4095(4095, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", k4096 + "\n", {k4096}},
      {"over the cap", k4096 + "x", {}, "NDJSON frame exceeds 4096 byte limit"},
      {"over the cap with a line feed later", k4096 + "xy\nz\n", {}, "NDJSON frame exceeds 4096 byte limit"},
      {"cap minus one with CR LF", k4095 + "\r\n", {k4095}},
      {"cap with CR LF: the CR is one byte too many", k4096 + "\r\n", {}, "NDJSON frame exceeds 4096 byte limit"},
      {"only one CR removed", "abc\r\r\n", {"abc\r"}},
      {"last line without a line feed", "abc", {"abc"}},
      {"lone line feed is an empty frame", "\n", {""}},
      {"several frames", "{\"a\":1}\n\n[2]\r\nlast", {"{\"a\":1}", "", "[2]", "last"}},
      {"not UTF-8",
       "ok\n\xC3\x28\n",
       {"ok"},
       "NDJSON frame is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_all(*this, c.bytes, 4096);
    EXPECT_EQ(r.frames, c.frames);
    EXPECT_EQ(r.error, c.error);
  }
  // A frame far larger than the reader's buffer, under the big cap.
  const std::string big(200000, 'q');
  auto r = read_all(*this, big + "\nnext\n", kFrameCap);
  EXPECT_EQ(r.frames, (std::vector<std::string>{big, "next"}));
}

TEST_F(FrameIoTest, WriterBatchesQueuedLinesAndEndsWhenSendersAreGone) {
  auto got = run([this]() -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    Sock a(ex), b(ex);
    boost::asio::local::connect_pair(a, b);
    auto [tx, rx] = rt::Mpsc<text::Line>::channel(kConnQueueLines);
    for (int i = 0; i < 200; ++i) co_await tx.send("line " + std::to_string(i));
    co_await send_error_frame(tx, std::nullopt, kParseError, "parse error: EOF");
    auto writer = spawn(ex, writer_loop(std::move(rx), std::move(a)));
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    co_await tx.send(std::string(100000, 'z'));  // larger than the write buffer
    { auto drop = std::move(tx); }
    Sock back = co_await writer.join();
    back.close();
    std::string all;
    boost::system::error_code ec;
    co_await boost::asio::async_read(b, boost::asio::dynamic_buffer(all),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return all;
  });
  std::string want;
  for (int i = 0; i < 200; ++i) want += "line " + std::to_string(i) + "\n";
  want += R"({"id":null,"error":{"code":-32700,"message":"parse error: EOF"}})"
          "\n";
  want += std::string(100000, 'z') + "\n";
  EXPECT_EQ(got, want);
}

// A small send buffer makes the writer's immediate writes partial: the rest must follow, in order, with
// nothing lost or doubled, for lines both below and above the write buffer, plain lines, event lines the
// writer puts together from their parts, and lines of a head, a shared body (or a body in parts) and a tail
// (a large one is sent straight from its pieces after what is buffered).
TEST_F(FrameIoTest, WriterFinishesPartialWritesInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string got;
  std::thread reader([fd = fds[1], &got] {
    char buf[1000];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::string want;
  run([this, fd = fds[0], &want]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Sock a(ex, boost::asio::local::stream_protocol(), fd);
    auto [tx, rx] = rt::Mpsc<text::Line>::channel(kConnQueueLines);
    auto writer = spawn(ex, writer_loop(std::move(rx), std::move(a)));
    auto prefix = std::make_shared<const std::string>(event_line_prefix("sub-1"));
    for (int i = 0; i < 300; ++i) {
      std::string line =
          std::to_string(i) + ":" + std::string(i % 7 == 0 ? 70000 : 900 + i, static_cast<char>('a' + i % 26));
      if (i % 3 == 0) {
        text::Line event(prefix, share_event(static_cast<std::uint64_t>(i), json_string(line)));
        want += event.str() + "\n";
        co_await tx.send(std::move(event));
        continue;
      }
      if (i % 5 == 1) {
        const std::string head = "<" + std::to_string(i) + ">";
        want += head + line + "</>\n";
        co_await tx.send(text::Line(head, std::make_shared<const std::string>(line), "</>"));
        continue;
      }
      if (i % 5 == 2) {
        // The body in parts, more of them than one sendmsg takes for the large lines, an empty one among them.
        auto parts = std::make_shared<text::Parts>();
        parts->push_back(std::make_shared<const std::string>());
        for (std::size_t at = 0; at < line.size(); at += 377)
          parts->push_back(std::make_shared<const std::string>(line.substr(at, 377)));
        want += "[" + line + "]\n";
        co_await tx.send(text::Line("[", std::move(parts), "]"));
        continue;
      }
      want += line + "\n";
      co_await tx.send(std::move(line));
    }
    { auto drop = std::move(tx); }
    Sock back = co_await writer.join();
    back.close();
  });
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The short lines queued behind a large line in pieces (an attach's reply behind its notification) leave
// with it in one write. A packet socket keeps each write one record, so the reader sees the writes.
TEST_F(FrameIoTest, WriterSendsTheShortLinesQueuedBehindALargeLineWithIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  int room = 1 << 20;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  std::vector<std::string> records;
  std::thread reader([fd = fds[1], &records] {
    std::vector<char> buf(1 << 21);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      records.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  auto large = [](char c) {
    auto parts = std::make_shared<text::Parts>();
    for (int i = 0; i < 20; ++i) parts->push_back(std::make_shared<const std::string>(5000, c));
    return text::Line("<", std::move(parts), ">");
  };
  const std::string a = "<" + std::string(100000, 'a') + ">", b = "<" + std::string(100000, 'b') + ">";
  run([this, fd = fds[0], &large]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Sock out(ex, boost::asio::local::stream_protocol(), fd);
    auto [tx, rx] = rt::Mpsc<text::Line>::channel(kConnQueueLines);
    co_await tx.send(large('a'));
    co_await tx.send(std::string(R"({"id":1,"result":{}})"));
    co_await tx.send(std::string("second"));
    co_await tx.send(large('b'));
    co_await tx.send(std::string(R"({"id":2,"result":{}})"));
    auto writer = spawn(ex, writer_loop(std::move(rx), std::move(out)));
    { auto drop = std::move(tx); }
    Sock back = co_await writer.join();
    back.close();
  });
  reader.join();
  EXPECT_EQ(records, (std::vector<std::string>{a + "\n" + R"({"id":1,"result":{}})" + "\nsecond\n",
                                               b + "\n" + R"({"id":2,"result":{}})" + "\n"}));
}

TEST_F(FrameIoTest, WriterStopsAtAFailedWriteAndSendersFailThen) {
  auto sent_after = run([this]() -> awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    Sock a(ex), b(ex);
    boost::asio::local::connect_pair(a, b);
    b.close();  // the peer has gone
    auto [tx, rx] = rt::Mpsc<text::Line>::channel(4);
    auto writer = spawn(ex, writer_loop(std::move(rx), std::move(a)));
    co_await tx.send("first");
    co_await writer.join();
    co_return co_await tx.send("after");
  });
  EXPECT_FALSE(sent_after);
}

}  // namespace
}  // namespace qz::wire
