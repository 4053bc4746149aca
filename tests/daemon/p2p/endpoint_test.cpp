// The P2P endpoint over real QUIC on loopback UDP: a client endpoint of the same library dials the listener
// with the listener's key pinned, opens bidirectional streams and speaks the daemon's protocol on them. Each
// stream is one connection of the ordinary handler: it authenticates first, a wrong token is refused, two
// streams are served at once, the account's later refusal closes the connection with 403, and closing the
// listener ends its connections. A stream turned into a raw one (net.connect) carries bytes both ways, ends
// with its peer and holds a client back while the service it reaches does not read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "../server/conn_fixture.hpp"
#include "stream_fd.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/account/admission.hpp"
#include "daemon/server/auth.hpp"
#include "daemon/p2p/listen.hpp"
#include "daemon/p2p/quic.hpp"
#include "support/rt/watch.hpp"
#include "sys/fd.hpp"

namespace qz::server::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

const std::string kToken = "p2p-transport-token";

// Answers the first admission as told, and refuses every re-check.
class ScriptedAdmitter final : public account::Admitter {
 public:
  ScriptedAdmitter() {
    auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
    tx_ = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(tx));
  }
  rt::awaitable<account::Admission> admit(account::PeerId, bool recheck) override {
    co_return recheck ? account::Admission::refused() : account::Admission::admitted(std::chrono::seconds(3600));
  }
  rt::WatchReceiver<std::uint64_t> revisions() override { return tx_->subscribe(); }
  void bump() { tx_->send(tx_->get() + 1); }

 private:
  std::shared_ptr<rt::WatchSender<std::uint64_t>> tx_;
};

class P2pEndpointTest : public ConnTest {
 protected:
  ~P2pEndpointTest() override {
    run([this]() -> rt::awaitable<void> {
      if (client_ep) {
        auto closing = client_ep->close();
        co_await std::move(closing);
      }
      auto closing = listener.close();
      co_await std::move(closing);
    });
  }

  void listen(std::shared_ptr<account::Admitter> admitter = nullptr, std::chrono::milliseconds deadline = 10s) {
    p2p::ServeContext ctx;
    ctx.data_dir = dir.path();
    ctx.host = "host-1";
    ctx.relay_values = {"https://relay.test.invalid"};
    ctx.services = services;
    ctx.token = std::make_shared<const std::string>(kToken);
    ctx.admitter = std::move(admitter);
    ctx.ex = ex();
    ctx.bind_host = "127.0.0.1";
    auto o = options();
    o.auth_deadline = deadline;
    ctx.conn_options = o;
    listener.set_serve_context(std::move(ctx));
    auto started = run([this]() -> rt::awaitable<Result<void>> { co_return co_await listener.ensure_listening({}); });
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto key = p2p::load_secret(dir.path());
    ASSERT_TRUE(key.ok() && *key);
    server_key = (*key)->public_key;
  }

  Result<std::shared_ptr<p2p::Connection>> dial(std::optional<p2p::PeerKey> expected = std::nullopt) {
    if (!client_ep) {
      p2p::EndpointOptions o;
      o.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{7});
      o.host = "127.0.0.1";
      o.accept_incoming = false;
      auto bound = p2p::Endpoint::bind(ex(), std::move(o));
      if (!bound.ok()) return std::move(bound).error();
      client_ep = *bound;
    }
    const std::uint16_t port = listener.endpoint()->port();
    const p2p::PeerKey key = expected ? *expected : server_key;
    return run([ep = client_ep, port, key]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
      co_return co_await ep->dial("127.0.0.1", port, key);
    });
  }

  Client open(const std::shared_ptr<p2p::Connection>& conn) {
    auto stream = run([conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await conn->open_stream(); });
    if (!stream.ok()) throw std::runtime_error(stream.error().to_string());
    return Client(qz::testing::blocking_fd(*stream));
  }

  static std::string auth(std::string_view token, int id = 1) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"auth","params":{"token":")" + std::string(token) + "\"}}\n";
  }

  // Authenticates the stream with the token and checks that it is accepted.
  static ::testing::AssertionResult authenticated(Client& c, int id = 1) {
    if (!c.send(auth(kToken, id))) return ::testing::AssertionFailure() << "the stream took no bytes";
    Value r = c.reply();
    if (!(r == Value{{"id", id}, {"result", {{"ok", true}}}})) return ::testing::AssertionFailure() << r.dump();
    return ::testing::AssertionSuccess();
  }

  // A stream of a new connection to the listener, authenticated and turned into a relay with `connect_line`
  // (a net.connect request), once its answer came.
  Client relay(const std::string& connect_line) {
    auto conn = dial();
    if (!conn.ok()) throw std::runtime_error(conn.error().to_string());
    Client c = open(*conn);
    if (!authenticated(c)) throw std::runtime_error("the stream was refused");
    if (!c.send(connect_line)) throw std::runtime_error("the stream took no bytes");
    if (Value r = c.reply(); !(r == Value{{"id", 2}, {"result", {{"ok", true}}}})) throw std::runtime_error(r.dump());
    return c;
  }

  p2p::Listener listener;
  std::shared_ptr<p2p::Endpoint> client_ep;
  p2p::PeerKey server_key{};
};

TEST_F(P2pEndpointTest, AStreamAuthenticatesWithTheTokenThenServesRequests) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
  ASSERT_TRUE(c.send(R"({"id":2,"method":"hello"})"
                     "\n"
                     R"({"id":3,"method":"echo","params":{"n":3}})"
                     "\n"));
  Value hello = c.reply();
  EXPECT_EQ(hello["id"], 2);
  EXPECT_EQ(hello["result"]["host"], "host-1");
  EXPECT_EQ(c.reply(), (Value{{"id", 3}, {"result", {{"n", 3}}}}));
  EXPECT_EQ(rt::testing::LogCapture::get().count({"p2p connection established"}), 1u);
  // The log names the peer by its key's first five bytes only.
  const std::string remote = p2p::short_id(p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"p2p connection established", "remote=" + remote}), 1u);
}

TEST_F(P2pEndpointTest, RefusedAuthenticationEndsTheStreamOnly) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  struct Case {
    const char* name;
    std::string first;
    Value reply;
  };
  const std::vector<Case> cases = {
      {"wrong token", auth("wrong", 4), error_reply(4, kAuthRequired, "authentication required")},
      {"request before auth",
       R"({"id":5,"method":"hello"})"
       "\n",
       error_reply(5, kAuthRequired, "authentication required")},
      {"account without a linked account",
       R"({"id":6,"method":"auth","params":{"account":true}})"
       "\n",
       error_reply(6, account::kNotAdmitted, "this machine isn't linked to a Quillory account")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open(*conn);
    ASSERT_TRUE(s.send(c.first));
    EXPECT_EQ(s.reply(), c.reply);
    EXPECT_TRUE(s.ends());
  }
  // The connection itself lives on: a new stream with the token is served.
  auto s = open(*conn);
  ASSERT_TRUE(s.send(auth(kToken)));
  EXPECT_EQ(s.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
}

TEST_F(P2pEndpointTest, AStreamThatNeverAuthenticatesIsClosedAtTheDeadline) {
  listen(nullptr, 50ms);
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto silent = open(*conn);
  // The stream reaches the daemon with its first bytes; a blank line is all it ever sends.
  ASSERT_TRUE(silent.send("\n"));
  EXPECT_EQ(silent.reply(), error_reply(nullptr, kAuthRequired, "authentication required"));
  EXPECT_TRUE(silent.ends());
  // Other streams of the connection are not affected.
  auto other = open(*conn);
  ASSERT_TRUE(other.send(auth(kToken)));
  EXPECT_EQ(other.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
}

TEST_F(P2pEndpointTest, TwoStreamsOfOneConnectionAreServedAtOnce) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto a = open(*conn);
  auto b = open(*conn);
  ASSERT_TRUE(a.send(auth(kToken)));
  ASSERT_TRUE(b.send(auth(kToken)));
  EXPECT_EQ(a.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(b.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  // A waits on the gate while B is answered: the two are separate connections of the daemon.
  ASSERT_TRUE(a.send(R"({"id":2,"method":"wait"})"
                     "\n"));
  ASSERT_TRUE(b.send(R"({"id":2,"method":"conn_id"})"
                     "\n"
                     R"({"id":3,"method":"echo","params":"b"})"
                     "\n"));
  Value b_id = b.reply();
  EXPECT_TRUE(b_id["result"].is_number());
  EXPECT_EQ(b.reply(), (Value{{"id", 3}, {"result", "b"}}));
  gate->notify_one();
  EXPECT_EQ(a.reply(), (Value{{"id", 2}, {"result", "waited"}}));
  ASSERT_TRUE(a.send(R"({"id":3,"method":"conn_id"})"
                     "\n"));
  EXPECT_NE(a.reply()["result"], b_id["result"]);
}

TEST_F(P2pEndpointTest, StreamsOpenedOneAfterAnotherAreNotCappedOverTheConnectionsLife) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // More streams in turn than may be open at once.
  for (int i = 0; i < 250; ++i) {
    auto c = open(*conn);
    ASSERT_TRUE(authenticated(c, i)) << i;
    c.shutdown_write();
    ASSERT_TRUE(c.ends()) << i;
  }
}

// Descriptors open in this process: both ends of the P2P connection live here, each stream a socket pair on
// either side.
std::size_t open_fds() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

TEST_F(P2pEndpointTest, TenThousandStreamsOnOneConnectionAreEachServedOrRefusedAndLeaveNothingBehind) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  constexpr int kStreams = 10000;
  constexpr int kAtOnce = 50;
  std::size_t fds_early = 0;
  for (int done = 0; done < kStreams; done += kAtOnce) {
    if (done == 1000) fds_early = open_fds();
    std::vector<Client> streams;
    streams.reserve(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) streams.push_back(open(*conn));
    // Every other stream brings the wrong token.
    for (int i = 0; i < kAtOnce; ++i)
      ASSERT_TRUE(streams[i].send(i % 2 ? auth("wrong")
                                        : auth(kToken) + R"({"id":2,"method":"hello"})"
                                                         "\n"));
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE(done + i);
      if (i % 2) {
        ASSERT_EQ(streams[i].reply(), error_reply(1, kAuthRequired, "authentication required"));
      } else {
        ASSERT_EQ(streams[i].reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
        ASSERT_EQ(streams[i].reply()["id"], 2);
        streams[i].shutdown_write();
      }
      ASSERT_TRUE(streams[i].ends());
    }
  }
  EXPECT_EQ(listener.endpoint()->connections(), 1u);
  // What the streams held is given back: no descriptor stays behind for the thousands that came and went.
  EXPECT_TRUE(rt::testing::eventually([&] { return open_fds() <= fds_early + 16; }))
      << open_fds() << " descriptors, " << fds_early << " after the first thousand streams";
  // And the connection still serves.
  auto c = open(*conn);
  EXPECT_TRUE(authenticated(c));
}

TEST_F(P2pEndpointTest, ALargeAnswerCrossesFlowControl) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
  // Several megabytes each way: more than the stream and connection windows.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(c.send(R"({"id":2,"method":"echo","params":")" + big + "\"}\n"));
  EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", big}}));
}

TEST_F(P2pEndpointTest, NetConnectTurnsTheStreamIntoARelayWithTheBytesBehindItsLineFirst) {
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(service, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(service, 1);
  // More than the stream's and the connection's windows, so the way back crosses flow control too.
  std::string back(10 << 20, '\0');
  for (std::size_t i = 0; i < back.size(); ++i) back[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread serving([&] {
    const int c = ::accept(service, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < back.size();) {
      n = ::send(c, back.data() + at, back.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(c);
  });

  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
  // The bytes right behind the request line were read with it: they reach the port first.
  ASSERT_TRUE(
      c.send(R"({"id":2,"method":"net.connect","params":{"port":)" + std::to_string(ntohs(a.sin_port)) + "}}\nPING"));
  EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", {{"ok", true}}}}));
  ASSERT_TRUE(c.send("-and-more"));
  c.shutdown_write();
  const std::string rest = c.rest();
  serving.join();
  ::close(service);
  EXPECT_EQ(got, "PING-and-more");
  EXPECT_EQ(rest.size(), back.size());
  EXPECT_TRUE(rest == back);
}

// A TCP service on 127.0.0.1 for one connection, served on a thread of its own.
class TcpService {
 public:
  explicit TcpService(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no TCP service");
    port_ = ntohs(a.sin_port);
    serving_ = std::thread([this, serve = std::move(serve)] {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~TcpService() {
    join();
    ::close(listener_);
  }
  void join() {
    if (serving_.joinable()) serving_.join();
  }
  std::string connect_line(int id) const {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"net.connect","params":{"port":)" + std::to_string(port_) +
           "}}\n";
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

// Bytes that differ from their neighbours and from another seed's, so a lost, repeated or reordered piece
// shows.
std::string varied(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Everything until the end of the stream (or a failure).
std::string read_all(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(P2pEndpointTest, NetConnectRelaysManyMegabytesBothWaysAtOnceWholeAndInOrder) {
  // Each way several times the stream's and the connection's windows, both at once.
  const std::string up = varied(24 << 20, 1);
  const std::string down = varied(24 << 20, 2);
  std::string got_up;
  TcpService service([&](int c) {
    std::thread reading([&] { got_up = read_all(c); });
    (void)sys::write_all(c, down);
    ::shutdown(c, SHUT_WR);
    reading.join();
  });

  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
  // The first bytes ride behind the request line, read with it: they reach the port first.
  ASSERT_TRUE(c.send(service.connect_line(2) + up.substr(0, 1000)));
  EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", {{"ok", true}}}}));
  std::thread writing([&] {
    c.send(std::string_view(up).substr(1000));
    c.shutdown_write();
  });
  const std::string got_down = c.rest();
  writing.join();
  service.join();
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
}

// The client goes mid-transfer, by closing the stream or its whole connection: the relay ends and resets
// the TCP connection (the service's writes fail, never hang), and the daemon serves the next connection.
TEST_F(P2pEndpointTest, NetConnectEndsTheTcpConnectionWhenThePeerGoesMidStream) {
  listen();
  for (const bool whole_connection : {false, true}) {
    SCOPED_TRACE(whole_connection ? "the connection closed" : "the stream closed");
    std::promise<void> started;
    bool write_failed = false;
    TcpService service([&](int c) {
      std::thread reading([c] { read_all(c); });
      const std::string chunk = varied(1 << 20, 3);
      bool first = true;
      // Far more than the client takes before it goes: the service must hear of its going.
      for (int i = 0; i < 4096 && !write_failed; ++i) {
        write_failed = !sys::write_all(c, chunk).ok();
        if (std::exchange(first, false)) started.set_value();
      }
      ::shutdown(c, SHUT_RDWR);
      reading.join();
    });
    auto conn = dial();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    {
      auto c = open(*conn);
      ASSERT_TRUE(authenticated(c));
      ASSERT_TRUE(c.send(service.connect_line(2) + varied(3 << 20, 4)));
      EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", {{"ok", true}}}}));
      started.get_future().wait();
      if (whole_connection) (*conn)->close(0, "going");
    }
    service.join();
    EXPECT_TRUE(write_failed);
    if (whole_connection) conn = dial();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto next = open(*conn);
    EXPECT_TRUE(authenticated(next));
  }
}

// A service that stops reading holds the client back through flow control: the daemon buffers a bounded
// amount, and once the service reads again everything arrives whole and in order.
TEST_F(P2pEndpointTest, NetConnectToAServiceThatStopsReadingHoldsTheClientBack) {
  const std::string up = varied(64 << 20, 5);
  std::promise<void> resume;
  std::string got;
  TcpService service([&](int c) {
    resume.get_future().wait();
    got = read_all(c);
  });
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto stream =
      run([conn = *conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await conn->open_stream(); });
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  const int fd = qz::testing::blocking_fd(*stream);
  Client c(fd);
  ASSERT_TRUE(authenticated(c));
  ASSERT_TRUE(c.send(service.connect_line(2)));
  EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", {{"ok", true}}}}));
  // Written without waiting until nothing more is taken for a while: a stall, or all of it.
  std::size_t taken = 0;
  while (taken < up.size()) {
    const ssize_t n = ::send(fd, up.data() + taken, up.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  // The windows and the socket buffers on the way, not the whole upload.
  EXPECT_LT(taken, std::size_t{48} << 20);
  resume.set_value();
  ASSERT_TRUE(c.send(std::string_view(up).substr(taken)));
  c.shutdown_write();
  service.join();
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
}

// The other way: a client that stops reading holds the service's writes back (the relay reads it only as
// far as the stream takes), and gets everything, in order, once it reads again.
TEST_F(P2pEndpointTest, NetConnectToAClientThatStopsReadingHoldsTheServiceBack) {
  const std::string down = varied(64 << 20, 6);
  std::promise<std::size_t> stalled;
  TcpService service([&](int c) {
    // Written without waiting until nothing more is taken for a while: a stall, or all of it.
    std::size_t taken = 0;
    while (taken < down.size()) {
      const ssize_t n = ::send(c, down.data() + taken, down.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) break;
    }
    stalled.set_value(taken);
    (void)sys::write_all(c, std::string_view(down).substr(taken));
    ::shutdown(c, SHUT_WR);
  });
  listen();
  auto c = relay(service.connect_line(2));
  const std::size_t taken = stalled.get_future().get();
  // The windows, the relay's reads and the socket buffers on the way, not the whole download.
  EXPECT_LT(taken, std::size_t{48} << 20);
  c.shutdown_write();
  const std::string got = c.rest();
  service.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
}

// A service that writes in many small pieces, some running together in its socket and some not: every byte
// arrives once and in order, then its end.
TEST_F(P2pEndpointTest, NetConnectCarriesAServicesSmallWritesWholeAndInOrder) {
  const std::string down = varied(6 << 20, 7);
  TcpService service([&](int c) {
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint32_t x = 12345;
    for (std::size_t at = 0; at < down.size();) {
      x = x * 1103515245 + 12345;
      const std::size_t piece = std::min<std::size_t>(1 + (x >> 8) % 3000, down.size() - at);
      if (!sys::write_all(c, std::string_view(down).substr(at, piece)).ok()) return;
      at += piece;
      if ((x >> 4) % 64 == 0) std::this_thread::yield();
    }
    ::shutdown(c, SHUT_WR);
  });
  listen();
  auto c = relay(service.connect_line(2));
  c.shutdown_write();
  const std::string got = c.rest();
  service.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
}

TEST_F(P2pEndpointTest, TheDiallerPinsTheListenersKey) {
  listen();
  p2p::PeerKey other = server_key;
  other[0] ^= 1;
  auto conn = dial(other);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().to_string().find("the peer's key is not the endpoint id dialled"), std::string::npos)
      << conn.error().to_string();
  // The listener is unaffected.
  auto good = dial();
  ASSERT_TRUE(good.ok()) << good.error().to_string();
}

TEST_F(P2pEndpointTest, AClientOfferingAnotherProtocolFailsTheHandshake) {
  listen();
  p2p::EndpointOptions o;
  o.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{8});
  o.host = "127.0.0.1";
  o.accept_incoming = false;
  o.alpn = "h3";
  auto bound = p2p::Endpoint::bind(ex(), std::move(o));
  ASSERT_TRUE(bound.ok());
  auto other = *bound;
  const std::uint16_t port = listener.endpoint()->port();
  auto conn = run([other, port, key = server_key]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
    co_return co_await other->dial("127.0.0.1", port, key);
  });
  EXPECT_FALSE(conn.ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count({"p2p connection established"}), 0u);
  run([other]() -> rt::awaitable<void> { co_await other->close(); });
}

TEST_F(P2pEndpointTest, StrayDatagramsAreIgnored) {
  listen();
  const std::uint16_t port = listener.endpoint()->port();
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    std::string junk;
    for (int i = 0; i < 200; ++i) {
      junk.assign(static_cast<std::size_t>(1 + (i * 37) % 1400), static_cast<char>(i));
      // Long-header lookalikes too: a version-1 Initial's first bytes with garbage after them.
      if (i % 2) junk.replace(0, std::min<std::size_t>(junk.size(), 5), std::string("\xc0\x00\x00\x00\x01", 5));
      s.send_to(boost::asio::buffer(junk), to);
    }
  }
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
}

TEST_F(P2pEndpointTest, AnAccountRefusalOnRecheckClosesTheConnectionWith403) {
  auto admitter = std::make_shared<ScriptedAdmitter>();
  listen(admitter);
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(c.send(R"({"id":1,"method":"auth","params":{"account":true}})"
                     "\n"));
  EXPECT_EQ(c.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  // The link changes: the re-check is refused and the whole connection goes.
  admitter->bump();
  auto info = run([conn = *conn]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await conn->closed(); });
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, p2p::kCloseNotAdmitted);
  EXPECT_EQ(info.reason, "not admitted: sign in to the Quillory account this machine is linked to");
  EXPECT_TRUE(c.ends());
}

TEST_F(P2pEndpointTest, ClosingTheListenerEndsItsConnections) {
  listen();
  auto conn = dial();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto c = open(*conn);
  ASSERT_TRUE(authenticated(c));
  run([this]() -> rt::awaitable<void> {
    auto closing = listener.close();
    co_await std::move(closing);
  });
  auto info = run([conn = *conn]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await conn->closed(); });
  EXPECT_TRUE(info.by_peer);
  EXPECT_TRUE(c.ends());
  // A new dial finds nobody: the handshake times out or is refused, never served.
  EXPECT_EQ(listener.endpoint()->connections(), 0u);
}

TEST_F(P2pEndpointTest, StartingWithoutAServeContextFailsAndSwitchingOnOnlyRecordsIt) {
  auto started = run([this]() -> rt::awaitable<Result<void>> { co_return co_await listener.ensure_listening({}); });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "no gateway serves in this process");
  auto on = run([this]() -> rt::awaitable<Result<void>> { co_return co_await listener.enable_and_listen(dir.path()); });
  ASSERT_TRUE(on.ok()) << on.error().to_string();
  auto setting = core::settings::p2p::load_setting(dir.path());
  ASSERT_TRUE(setting.ok());
  EXPECT_TRUE(setting->enabled);
  EXPECT_EQ(listener.endpoint(), nullptr);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"p2p: enabled in"}), 1u);
  // Already on: nothing is written or logged again.
  on = run([this]() -> rt::awaitable<Result<void>> { co_return co_await listener.enable_and_listen(dir.path()); });
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count({"p2p: enabled in"}), 1u);
}

TEST_F(P2pEndpointTest, ConcurrentStartsBindOneEndpoint) {
  p2p::ServeContext ctx;
  ctx.data_dir = dir.path();
  ctx.host = "host-1";
  ctx.services = services;
  ctx.ex = ex();
  ctx.bind_host = "127.0.0.1";
  ctx.relay_values = {"https://relay.test.invalid"};
  listener.set_serve_context(std::move(ctx));
  auto both = run([this]() -> rt::awaitable<std::pair<bool, bool>> {
    auto a = spawn(ex(), listener.ensure_listening({}));
    auto b = spawn(ex(), listener.ensure_listening({}));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair<bool, bool>{ra.ok(), rb.ok()};
  });
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"qz serve P2P transport listening"}), 1u);
  // The token was made on the way, as `qz p2p` reads it.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "qz.token"));
}

}  // namespace
}  // namespace qz::server::testing
