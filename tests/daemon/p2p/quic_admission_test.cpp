// The QUIC endpoint against hostile or careless clients, over real UDP on loopback: a flood of handshakes
// from one socket that never completes them (past a threshold the endpoint answers with stateless Retry
// packets, holds no state for them, and a real client still gets in), a Retry token presented from another
// address (refused), and streams whose reader went away while the peer still sends (their bytes give the
// connection's credit back, or the connection would stall). The serving side here is a small echo: a
// stream whose first line is "drop" is answered "dropped" and closed, any other is echoed to its end.
// And megabytes of varied bytes on streams at once come back whole and in order, whether the kernel
// segments our runs of packets or each goes in a datagram of its own, and bytes back on a stream whose
// reader comes late wait for it and end whole. The echo serves each stream either
// through its socket pair or in place, on the endpoint's strand. The dialler's side of a stream may be
// read and written in place too: megabytes go both ways to the stream's end, and opening one waits while
// the peer allows no more streams at once. Chunks handed to a stream in place whole (not copied, as the TCP
// relay's reads are) come back in order, and none is taken after our end.

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../server/conn_fixture.hpp"
#include "daemon/p2p/quic.hpp"
#include "support/rt/strand.hpp"

namespace qz::p2p {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using server::testing::Client;
using namespace std::chrono_literals;

// The stream a holder reads and writes, and how the server closes it: a socket pair's end, or the stream's
// halves in place.
sys::UnixStream& stream_of(sys::UnixStream& s) { return s; }
wire::ByteStream& stream_of(std::optional<StreamHalves>& h) { return h->reader.stream(); }
void close_stream(sys::UnixStream& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
void close_stream(std::optional<StreamHalves>& h) { h.reset(); }

template <class Holder>
rt::awaitable<void> serve_stream(Holder holder) {
  auto& s = stream_of(holder);
  asio::streambuf buf;
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_read_until(s, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string first(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  if (first == "drop\n") {
    co_await asio::async_write(s, asio::buffer(std::string_view("dropped\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    close_stream(holder);
    co_return;
  }
  // Echo what was read so far, then everything else until the peer's end.
  co_await asio::async_write(s, buf.data(), asio::redirect_error(asio::use_awaitable, ec));
  std::vector<char> chunk(64 * 1024);
  while (!ec) {
    std::size_t got = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(chunk.data(), got), asio::redirect_error(asio::use_awaitable, ec));
  }
  s.shutdown(asio::socket_base::shutdown_send, ec);
}

// Bytes that differ from one packet to the next, so a packet out of place shows.
std::string varied(std::size_t size, std::uint32_t seed) {
  std::string bytes;
  bytes.reserve(size);
  std::uint32_t x = 2463534242u + seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    bytes.push_back(static_cast<char>(x));
  }
  return bytes;
}

// The two directions of a stream in place, each a task of its own on the stream's strand: `bytes` out,
// then our end (the write half goes); and everything the peer sends until its end.
rt::awaitable<void> write_then_end(StreamWriteHalf out, std::string bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(out.stream(), asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}
rt::awaitable<std::string> read_to_end(StreamReadHalf in) {
  std::string got;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await in.stream().async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    got.append(chunk.data(), n);
    if (ec) break;
  }
  co_return got;
}

// What a writer handing its chunks over whole saw (give_then_end).
struct Given {
  bool held_back = false;      // give_now took nothing while the window was full, and the chunk stayed ours
  bool refused_at_end = false;  // a give after our end failed, and the chunk stayed ours
};

// `bytes` out in chunks of `chunk` whose buffers move into the stream, as a relay's reads do: what give_now
// cannot take yet waits in async_give. Then our end, and one more give, which must fail.
rt::awaitable<void> give_then_end(StreamWriteHalf out, std::string bytes, std::size_t chunk,
                                  std::shared_ptr<Given> seen) {
  boost::system::error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    auto buf = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(buf.get(), bytes.data() + at, n);
    if (out.stream().give_now(buf, n, ec) || ec) continue;
    if (buf) seen->held_back = true;
    co_await out.stream().async_give(std::move(buf), n, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return;
  out.stream().shutdown(asio::socket_base::shutdown_send, ec);
  auto late = std::make_unique_for_overwrite<char[]>(1);
  seen->refused_at_end = !out.stream().give_now(late, 1, ec) && ec == asio::error::broken_pipe && late;
}

class QuicAdmissionTest : public rt::testing::RtTest {
 protected:
  ~QuicAdmissionTest() override {
    run([this]() -> rt::awaitable<void> {
      for (auto& ep : endpoints_) co_await ep->close();
      for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }

  std::shared_ptr<Endpoint> bind(EndpointOptions o) {
    o.host = "127.0.0.1";
    auto bound = Endpoint::bind(ex(), std::move(o));
    if (!bound.ok()) throw std::runtime_error(bound.error().to_string());
    endpoints_.push_back(*bound);
    return *bound;
  }

  // A listening endpoint serving the echo on every stream of every connection, through the streams' socket
  // pairs or in place.
  std::shared_ptr<Endpoint> listen(EndpointOptions o = {}, bool in_place = false) {
    o.key = SecretKey::from_seed(std::array<std::uint8_t, 32>{1});
    server_key = o.key.public_key;
    auto ep = bind(std::move(o));
    spawn(ex(), [this, ep, in_place]() -> rt::awaitable<void> {
      for (;;) {
        auto next = co_await ep->accept();
        if (!next) break;
        spawn(ex(), [this, conn = *next, in_place]() -> rt::awaitable<void> {
          auto shaken = co_await conn->handshake();
          if (!shaken.ok()) co_return;
          for (;;) {
            if (in_place) {
              auto h = co_await conn->accept_stream_end();
              if (!h) break;
              auto strand = h->reader.stream().get_executor();
              spawn(ex(), rt::on_strand(strand, serve_stream(std::move(h))));
              continue;
            }
            auto s = co_await conn->accept_stream();
            if (!s) break;
            spawn(ex(), serve_stream(std::move(*s)));
          }
        });
      }
    });
    return ep;
  }

  std::shared_ptr<Endpoint> dialler(std::uint8_t seed, std::chrono::milliseconds handshake_timeout = 10s) {
    EndpointOptions o;
    o.key = SecretKey::from_seed(std::array<std::uint8_t, 32>{seed});
    o.accept_incoming = false;
    o.handshake_timeout = handshake_timeout;
    return bind(std::move(o));
  }

  Result<std::shared_ptr<Connection>> dial(const std::shared_ptr<Endpoint>& from, std::uint16_t port) {
    return run([from, port, key = server_key]() -> rt::awaitable<Result<std::shared_ptr<Connection>>> {
      co_return co_await from->dial("127.0.0.1", port, key);
    });
  }

  Client open(const std::shared_ptr<Connection>& conn) {
    auto stream = run([conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await conn->open_stream(); });
    if (!stream.ok()) throw std::runtime_error(stream.error().to_string());
    const int fd = stream->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A stalled stream fails the test instead of blocking its sends for ever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return Client(fd);
  }

  Result<StreamHalves> open_in_place(const std::shared_ptr<Connection>& conn) {
    return run([conn]() -> rt::awaitable<Result<StreamHalves>> { co_return co_await conn->open_stream_end(); });
  }

  // `bytes` sent on a stream in place, and what came back until the peer's end.
  std::string echo_in_place(StreamHalves h, std::string bytes) {
    auto strand = h.reader.stream().get_executor();
    spawn(ex(), rt::on_strand(strand, write_then_end(std::move(h.writer), std::move(bytes))));
    return run(rt::on_strand(strand, read_to_end(std::move(h.reader))));
  }

  // Checks that `conn` carries a stream both ways: `bytes` out and the same back.
  ::testing::AssertionResult echoes(const std::shared_ptr<Connection>& conn, std::size_t bytes) {
    auto c = open(conn);
    std::string sent = "echo\n" + std::string(bytes, 'e');
    if (!c.send(sent)) return ::testing::AssertionFailure() << "the stream took no bytes";
    c.shutdown_write();
    const std::string back = c.rest();
    if (back != sent)
      return ::testing::AssertionFailure() << "echoed " << back.size() << " of " << sent.size() << " bytes";
    return ::testing::AssertionSuccess();
  }

  // A UDP socket of the test on loopback, closed with the test.
  std::shared_ptr<udp::socket> udp_socket() {
    auto s = std::make_shared<udp::socket>(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sockets_.push_back(s);
    return s;
  }

  PeerKey server_key{};
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::shared_ptr<udp::socket>> sockets_;
};

// A QUIC v1 long-header packet's type (0 Initial, 3 Retry) and whether an Initial carries a token.
struct LongHeader {
  bool is_long = false;
  int type = -1;
  bool has_token = false;
};
LongHeader look(const std::uint8_t* p, std::size_t n) {
  LongHeader h;
  if (n < 7 || !(p[0] & 0x80)) return h;
  h.is_long = true;
  h.type = (p[0] >> 4) & 0x3;
  if (h.type != 0) return h;
  std::size_t at = 5;
  at += 1 + p[at];  // destination id
  if (at >= n) return h;
  at += 1 + p[at];  // source id
  if (at >= n) return h;
  h.has_token = (p[at] & 0x3f) != 0 || (p[at] >> 6) != 0;  // a non-zero variable-length token length
  return h;
}

// Relays what `in` receives: the server's datagrams go back to the client through `back`, the client's to the
// server, those Initials carrying a token through `token_via`.
rt::awaitable<void> relay_moving_tokens(std::shared_ptr<udp::socket> in, std::shared_ptr<udp::socket> token_via,
                                        std::shared_ptr<udp::socket> back, udp::endpoint server_at,
                                        udp::endpoint client_at) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n =
        co_await in->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !in->is_open()) break;
    if (ec) continue;
    if (from == server_at) {
      back->send_to(asio::buffer(buf.data(), n), client_at, 0, ec);
      continue;
    }
    auto& via = look(buf.data(), n).has_token ? *token_via : *in;
    via.send_to(asio::buffer(buf.data(), n), server_at, 0, ec);
  }
}

TEST_F(QuicAdmissionTest, AFloodOfHandshakesThatNeverCompleteLeavesRoomForARealClient) {
  auto server = listen();
  const udp::endpoint server_at(asio::ip::make_address("127.0.0.1"), server->port());
  // The flood's datagrams reach the endpoint from one socket, which swallows every answer: the flooding
  // client never learns anything, as one with forged addresses would not.
  auto hole = udp_socket();
  auto retries = std::make_shared<std::atomic<int>>(0);
  spawn(ex(), [hole, server_at, retries]() -> rt::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n =
          co_await hole->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !hole->is_open()) break;
      if (ec) continue;
      if (from == server_at) {
        if (look(buf.data(), n).type == 3) ++*retries;
        continue;
      }
      hole->send_to(asio::buffer(buf.data(), n), server_at, 0, ec);
    }
  });
  auto flood = dialler(2, 60s);
  const std::uint16_t hole_port = hole->local_endpoint().port();
  constexpr int kFlood = 400;
  for (int i = 0; i < kFlood; ++i)
    spawn(ex(), [flood, hole_port, key = server_key]() -> rt::awaitable<void> {
      auto never = co_await flood->dial("127.0.0.1", hole_port, key);
      (void)never;
    });
  // Past the threshold every new Initial is answered with a Retry and leaves nothing behind.
  ASSERT_TRUE(rt::testing::eventually([&] { return retries->load() >= kFlood - 64; })) << retries->load();
  EXPECT_LE(server->connections(), EndpointOptions{}.retry_above);

  // A real client answers the Retry and is served.
  auto real = dialler(3);
  auto conn = dial(real, server->port());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_TRUE(echoes(*conn, 1000));
  EXPECT_LE(server->connections(), EndpointOptions{}.retry_above + 1);
}

TEST_F(QuicAdmissionTest, ARetryTokenIsGoodOnlyFromTheAddressItWasGivenTo) {
  EndpointOptions o;
  o.retry_above = 0;  // every client proves its address first
  auto server = listen(std::move(o));
  const udp::endpoint server_at(asio::ip::make_address("127.0.0.1"), server->port());

  // Through a go-between that sends the client's Initials carrying a token from a second socket: the token
  // comes back from an address it was not given to.
  auto front = udp_socket();
  auto side = udp_socket();
  auto moved = dialler(4, 5s);
  const udp::endpoint client_at(asio::ip::make_address("127.0.0.1"), moved->port());
  spawn(ex(), relay_moving_tokens(front, side, front, server_at, client_at));
  spawn(ex(), relay_moving_tokens(side, side, front, server_at, client_at));
  auto refused = dial(moved, front->local_endpoint().port());
  ASSERT_FALSE(refused.ok());
  // The endpoint answered INVALID_TOKEN (0xb) rather than leaving the client to time out.
  EXPECT_NE(refused.error().to_string().find("transport error 11"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(server->connections(), 0u);

  // Straight from its own address, the same kind of client proves it and is served.
  auto direct = dialler(5);
  auto conn = dial(direct, server->port());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_TRUE(echoes(*conn, 1000));
}

TEST_F(QuicAdmissionTest, BytesOnAStreamNobodyReadsGiveTheConnectionsCreditBack) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "served in place" : "served through a socket pair");
    // A small connection window, so that a few streams' worth of bytes held back would stall the connection.
    EndpointOptions o;
    o.stream_window = 32 * 1024;
    o.conn_window = 32 * 1024;
    auto server = listen(std::move(o), in_place);
    auto client = dialler(in_place ? 10 : 6);
    auto conn = dial(client, server->port());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    const std::string tail(16 * 1024, 't');
    // Each stream loses at least one packet's worth, so these add up to more than the window; fewer than the
    // streams the connection may have open at once, so that a stall shows as the echo failing.
    for (int i = 0; i < 60; ++i) {
      auto c = open(*conn);
      ASSERT_TRUE(c.send("drop\n"));
      // The server's end is closed: what comes now reaches a stream nobody reads.
      ASSERT_EQ(c.line(), "dropped") << i;
      ASSERT_TRUE(c.ends()) << i;
      c.send(tail);
      c.shutdown_write();
    }
    // Well beyond the window, both ways, on the same connection.
    EXPECT_TRUE(echoes(*conn, 256 * 1024));
  }
}

TEST_F(QuicAdmissionTest, MegabytesOfVariedBytesOnStreamsAtOnceComeBackWholeAndInOrder) {
  struct Case {
    bool segmentation;
    bool in_place;
  };
  for (const Case k : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    const bool segmentation = k.segmentation;
    SCOPED_TRACE(segmentation ? "segmented runs of packets" : "a datagram per packet");
    SCOPED_TRACE(k.in_place ? "served in place" : "served through a socket pair");
    if (!segmentation) ::setenv("QZ_P2P_NO_SEGMENTATION", "1", 1);
    auto server = listen({}, k.in_place);
    auto client = dialler(k.in_place ? 11 : segmentation ? 8 : 9);
    ::unsetenv("QZ_P2P_NO_SEGMENTATION");
    auto conn = dial(client, server->port());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    std::vector<std::string> sent;
    for (std::uint32_t stream = 0; stream < 3; ++stream) sent.push_back("echo\n" + varied(3u << 20, stream));
    std::vector<Client> clients;
    clients.reserve(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) clients.push_back(open(*conn));
    // Each stream is written and read on threads of its own, so none waits for another.
    std::vector<std::string> back(sent.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      threads.emplace_back([&c = clients[i], &bytes = sent[i]] {
        c.send(bytes);
        c.shutdown_write();
      });
      threads.emplace_back([&c = clients[i], &out = back[i]] { out = c.rest(); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(back[i].size(), sent[i].size()) << "stream " << i;
      EXPECT_TRUE(back[i] == sent[i]) << "stream " << i << " came back changed";
    }
  }
}

TEST_F(QuicAdmissionTest, BytesBackOnAStreamWhoseReaderComesLateWaitForItAndEndWhole) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "served in place" : "served through a socket pair");
    auto server = listen({}, in_place);
    auto client = dialler(in_place ? 16 : 15);
    auto conn = dial(client, server->port());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    // More than the socket pair toward our reader holds, less than the stream's window: the echo arrives
    // while nobody reads, and the rest waits in the endpoint for the pair to take it.
    const std::string sent = "echo\n" + varied(768u << 10, 5);
    auto late = open(*conn);
    ASSERT_TRUE(late.send(sent));
    late.shutdown_write();
    // Another stream's whole echo meanwhile: the first one's bytes have come back by then.
    ASSERT_TRUE(echoes(*conn, 64 * 1024));
    const std::string back = late.rest();
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the stream came back changed";
  }
}

TEST_F(QuicAdmissionTest, AStreamTheDiallerOpensInPlaceCarriesMegabytesBothWaysToItsEnd) {
  for (const bool server_in_place : {false, true}) {
    SCOPED_TRACE(server_in_place ? "served in place" : "served through a socket pair");
    auto server = listen({}, server_in_place);
    auto client = dialler(server_in_place ? 13 : 12);
    auto conn = dial(client, server->port());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    // More than our send window and the peer's stream window: both ways wait for room and credit.
    const std::string sent = "echo\n" + varied(3u << 20, 7);
    auto halves = open_in_place(*conn);
    ASSERT_TRUE(halves.ok()) << halves.error().to_string();
    const std::string back = echo_in_place(std::move(*halves), sent);
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the stream came back changed";
  }
}

TEST_F(QuicAdmissionTest, ChunksHandedToAStreamInPlaceWholeComeBackInOrderAndNoneIsTakenAfterItsEnd) {
  auto server = listen({}, true);
  auto client = dialler(17);
  auto conn = dial(client, server->port());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // Several times our send window, in a relay's chunks: the window fills, and the chunk waits for room.
  const std::string sent = "echo\n" + varied(5u << 20, 9);
  auto h = open_in_place(*conn);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto strand = h->reader.stream().get_executor();
  auto seen = std::make_shared<Given>();
  spawn(ex(), rt::on_strand(strand, give_then_end(std::move(h->writer), sent, 256 * 1024, seen)));
  const std::string back = run(rt::on_strand(strand, read_to_end(std::move(h->reader))));
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the stream came back changed";
  EXPECT_TRUE(seen->held_back);
  EXPECT_TRUE(seen->refused_at_end);
}

TEST_F(QuicAdmissionTest, OpeningAStreamInPlaceWaitsWhileThePeerAllowsNoMoreAtOnce) {
  EndpointOptions o;
  o.max_streams = 1;
  auto server = listen(std::move(o), true);
  auto client = dialler(14);
  auto conn = dial(client, server->port());
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto first = open_in_place(*conn);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The second open waits for the first stream to end, then gets its place.
  auto second = spawn(
      ex(), [conn = *conn]() -> rt::awaitable<Result<StreamHalves>> { co_return co_await conn->open_stream_end(); });
  EXPECT_EQ(echo_in_place(std::move(*first), "echo\none"), "echo\none");
  auto opened = run([&second]() -> rt::awaitable<Result<StreamHalves>> { co_return co_await second.join(); });
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(echo_in_place(std::move(*opened), "echo\ntwo"), "echo\ntwo");
}

}  // namespace
}  // namespace qz::p2p
