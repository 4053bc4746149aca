// The reader of client frames on a real socket: frames arrive split anywhere, skipped shapes leave the
// next frame intact, and an oversized or cut-off frame ends the reading.

#include <sys/socket.h>
#include <unistd.h>

#include "daemon/pty/frames.hpp"
#include "daemon/pty/term_fixture.hpp"
#include "support/rt_fixture.hpp"

namespace qz::pty::testing {
namespace {

class FramesTest : public rt::testing::RtTest {
 protected:
  // What one run of the reader yields. `oversized` holds the announced length when that is what
  // stopped the reading, and stays empty when the stream ended, cleanly or within a frame.
  struct Read {
    std::vector<ClientFrame> frames;
    std::optional<std::uint32_t> oversized;
  };

  // Everything a reader takes from `bytes`, written in pieces of `piece` bytes, then the stream's end.
  Read read_all(const std::string& bytes, std::size_t piece) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The bytes are sent from a second thread because a blocking send waits once the socket buffer
    // is full, and nothing drains it until the reader runs below. The shutdown gives the reader
    // its end of stream, without which the loop would wait for another frame. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would kill the test.
    std::thread writer([fd = fds[0], bytes, piece] {
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        (void)!::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    auto reader = std::make_shared<Reader>(std::move(r));
    Read out = run([reader]() -> rt::awaitable<Read> {
      Read got;
      for (;;) {
        auto next = read_client_frame(*reader, got.oversized);
        auto frame = co_await std::move(next);
        // An empty result covers the end of the stream, a cut-off frame and an oversized one
        // alike; `got.oversized` is what tells the last apart.
        if (!frame) co_return got;
        got.frames.push_back(std::move(*frame));
      }
    });
    writer.join();
    ::close(fds[0]);
    return out;
  }
};

TEST_F(FramesTest, FramesAreReadWhereverTheStreamSplitsThem) {
  // A frame is a type byte, a four-byte big-endian length and the payload. The first one carries
  // 65536 bytes, the largest payload accepted: the next test has 65537 refused.
  const std::string stream = frame_bytes(0, std::string(65536, 'a')) + frame_bytes(1, size_bytes(80, 24)) +
                             frame_bytes(1, "abc") + frame_bytes(1, "abcde") + frame_bytes(7, "junk") +
                             frame_bytes(0, "") + frame_bytes(0, "ls\n");
  // Pieces of 1 and 3 bytes cut through the five-byte header, 5 matches its length, 4096 cuts the
  // long payload, and 1 << 20 sends the whole stream at once.
  for (std::size_t piece : {1u, 3u, 5u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Read r = read_all(stream, piece);
    ASSERT_EQ(r.frames.size(), 7u);
    EXPECT_EQ(r.frames[0].payload.size(), 65536u);
    EXPECT_EQ(resize_of(r.frames[1]), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
    // Dropping the header leaves the size as two big-endian 16-bit numbers, columns first: 80 is
    // 00 50 and 24 is 00 18. The explicit length keeps the string from ending at its first zero
    // byte.
    EXPECT_EQ(std::string(frame_bytes(1, size_bytes(80, 24)).substr(5)), std::string("\x00\x50\x00\x18", 4));
    // Payloads of three and five bytes and the unknown type 7 give no size, yet each is still
    // returned as a frame, so they count towards the seven.
    EXPECT_FALSE(resize_of(r.frames[2]));
    EXPECT_FALSE(resize_of(r.frames[3]));
    EXPECT_FALSE(resize_of(r.frames[4]));
    EXPECT_EQ(r.frames[5].payload, "");
    EXPECT_EQ(r.frames[6].payload, "ls\n");
    EXPECT_FALSE(r.oversized);
  }
}

TEST_F(FramesTest, AnOversizedOrCutOffFrameEndsTheReading) {
  struct Case {
    std::string bytes;
    std::size_t frames;
    std::optional<std::uint32_t> oversized;
  };
  // In the first case the length bytes 00 01 00 01 make 65537, and the frame is refused from its
  // header alone; the "b" after it is not read. The second stops three bytes into a header, the
  // third after a whole header and two of five payload bytes. Neither leaves a partial frame
  // behind.
  const Case cases[] = {
      {frame_bytes(0, "a") + std::string("\0\0\1\0\1", 5) + frame_bytes(0, "b"), 1, 65537},
      {frame_bytes(0, "a") + std::string("\0\0\0", 3), 1, std::nullopt},
      {frame_bytes(0, "a") + frame_bytes(0, "bcdef").substr(0, 7), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Read r = read_all(c.bytes, 2);
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(r.oversized, c.oversized);
  }
}

TEST_F(FramesTest, TheExitFrameCarriesTheCodeBigEndian) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
  auto [r, w] = sys::split(std::move(s));
  auto writer = std::make_shared<Writer>(std::move(w));
  auto failed = run([writer]() -> rt::awaitable<bool> {
    auto op = write_frame(*writer, kExit, be32(130));
    auto ec = co_await std::move(op);
    co_return static_cast<bool>(ec);
  });
  EXPECT_FALSE(failed);
  // The buffer is larger than the nine bytes expected, so extra output would show up in the count.
  // Five bytes are header and four are the code, 130 being 0x82 in the last.
  char got[16];
  EXPECT_EQ(::recv(fds[0], got, sizeof got, 0), 9);
  EXPECT_EQ(std::string(got, 9), std::string("\x02\x00\x00\x00\x04\x00\x00\x00\x82", 9));
  ::close(fds[0]);
}

}  // namespace
}  // namespace qz::pty::testing
