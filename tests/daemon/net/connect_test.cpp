// Loopback dialling and the TCP relay against real listeners on 127.0.0.1 and ::1 and a real socket pair
// standing in for the client's connection.

#include "daemon/net/connect.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/listening_ports/ports.hpp"
#include "daemon/switches/switches.hpp"
#include "support/rt_fixture.hpp"
#include "sys/fd.hpp"

namespace qz::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using rt::awaitable;
using namespace std::chrono_literals;

// A TCP listener on one loopback address, or none when the address is unusable here.
std::optional<Tcp::acceptor> listen_on(const rt::Executor& ex, const asio::ip::address& addr, std::uint16_t port,
                                       int backlog = asio::socket_base::max_listen_connections) {
  error_code ec;
  Tcp::acceptor a(ex);
  Tcp::endpoint ep(addr, port);
  a.open(ep.protocol(), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return std::nullopt;
  a.listen(backlog, ec);
  if (ec) return std::nullopt;
  return a;
}

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kV6 = asio::ip::make_address("::1");

bool have_ipv6_loopback() {
  asio::io_context io;
  return listen_on(io.get_executor(), kV6, 0).has_value();
}

// A port that nothing listens on right now: bound and released on both loopback addresses.
std::uint16_t free_port() {
  asio::io_context io;
  auto a = listen_on(io.get_executor(), kV4, 0);
  return a->local_endpoint().port();
}

std::shared_ptr<ports::Ports> table_seeing(std::uint16_t port, std::optional<ports::IpAddr> dial) {
  auto t = std::make_shared<ports::Ports>();
  ports::Port row;
  row.port = port;
  row.dial = dial;
  t->publish({row});
  return t;
}

class NetTest : public rt::testing::RtTest {
 protected:
  ~NetTest() override { DISABLED = false; }

  // Dials through connect() and reports which address accepted: "127.0.0.1", "::1", or the error.
  std::string dial_and_see(json::Value params, std::shared_ptr<ports::Ports> table,
                           std::chrono::milliseconds timeout = kDialTimeout) {
    return run([&]() -> awaitable<std::string> {
      auto op = connect(params, table, timeout);
      Dialled d = co_await std::move(op);
      if (!d.ok()) co_return std::to_string(d.error.code) + " " + d.error.message;
      int nodelay = 0;
      socklen_t len = sizeof nodelay;
      ::getsockopt(d.socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_NE(nodelay, 0);
      co_return d.socket->remote_endpoint().address().to_string();
    });
  }
};

TEST_F(NetTest, RefusalsBeforeDialling) {
  const std::string port = std::to_string(free_port());
  struct Case {
    bool disabled;
    std::string params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, R"({"port":80})", "-32011 net is disabled on this gateway"},
      {true, R"({"port":0})", "-32011 net is disabled on this gateway"},
      {true, R"("junk")", "-32011 net is disabled on this gateway"},
      {false, R"({"port":0})", "-32602 invalid params: port must be 1-65535"},
      {false, R"({"port":3000,"host":"x"})", "-32602 invalid params: unknown field `host`, expected `port`"},
      {false, R"({})", "-32602 invalid params: missing field `port`"},
      {false, "null", "-32602 invalid params: missing field `port`"},
      {false, R"({"port":70000})", "-32602 invalid params: invalid value: integer `70000`, expected u16"},
      {false, R"({"port":-1})", "-32602 invalid params: invalid value: integer `-1`, expected u16"},
      {false, R"({"port":1.5})", "-32602 invalid params: invalid type: floating point `1.5`, expected u16"},
      {false, R"("x")", "-32602 invalid params: invalid type: string \"x\", expected struct PortParams"},
      {false, R"([1,2])", "-32602 invalid params: invalid length 2, expected fewer elements in array"},
      {false, "[" + port + "]", "-32010 nothing is listening on port " + port},
  };
  for (const auto& c : cases) {
    DISABLED = c.disabled;
    EXPECT_EQ(dial_and_see(json::Value::parse(c.params), nullptr), c.want) << c.params;
  }
}

TEST_F(NetTest, NothingListening) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(dial_and_see({{"port", port}}, nullptr), "-32010 nothing is listening on port " + std::to_string(port));
}

TEST_F(NetTest, ServiceOnlyOnV4IsReachedAfterV6IsRefused) {
  auto v4 = listen_on(ex(), kV4, 0);
  ASSERT_TRUE(v4);
  const std::uint16_t port = v4->local_endpoint().port();
  EXPECT_EQ(dial_and_see({{"port", port}}, std::make_shared<ports::Ports>()), "127.0.0.1");
  EXPECT_EQ(dial_and_see({{"port", port}}, table_seeing(port, ports::kLoopback4)), "127.0.0.1");
}

TEST_F(NetTest, ServiceOnlyOnV6IsTriedFirst) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto v6 = listen_on(ex(), kV6, 0);
  ASSERT_TRUE(v6);
  const std::uint16_t port = v6->local_endpoint().port();
  EXPECT_EQ(dial_and_see({{"port", port}}, std::make_shared<ports::Ports>()), "::1");
}

TEST_F(NetTest, ScanHintOrdersTheAttempts) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // One service per address: whichever accepts shows which address was tried first.
  auto v6 = listen_on(ex(), kV6, 0);
  ASSERT_TRUE(v6);
  const std::uint16_t port = v6->local_endpoint().port();
  auto v4 = listen_on(ex(), kV4, port);
  ASSERT_TRUE(v4);
  struct Case {
    std::optional<ports::IpAddr> dial;
    bool listed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "::1"},  // never seen
      {std::nullopt, true, "::1"},   // seen, but no loopback address reaches it
      {ports::kLoopback4, true, "127.0.0.1"},
      {ports::kLoopback6, true, "::1"},
      {sys::Ipv4{10, 0, 0, 7}, true, "::1"},  // only a hint: never dialled itself
  };
  for (const auto& c : cases) {
    auto table = c.listed ? table_seeing(port, c.dial) : std::make_shared<ports::Ports>();
    EXPECT_EQ(dial_and_see({{"port", port}}, table), c.want);
  }
}

TEST_F(NetTest, ServiceThatNeverAcceptsTimesOut) {
  // A backlog of 0 holds one finished handshake; with it taken, further SYNs are dropped and a dial hangs.
  auto v4 = listen_on(ex(), kV4, 0, 0);
  ASSERT_TRUE(v4);
  const std::uint16_t port = v4->local_endpoint().port();
  std::vector<sys::Fd> fillers;
  for (int i = 0; i < 3; ++i) {
    sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // in progress, or queued
    fillers.push_back(std::move(fd));
  }
  run([]() -> awaitable<void> { co_await rt::sleep_for(50ms); });
  auto start = rt::Clock::now();
  EXPECT_EQ(dial_and_see({{"port", port}}, nullptr, 200ms),
            "-32010 port " + std::to_string(port) + " did not accept within 1s");
  EXPECT_LT(rt::Clock::now() - start, 3s);
}

// ---- the relay

struct RelayRig {
  std::shared_ptr<sys::UnixStream> client;  // the client's end of its connection to the daemon
  Tcp::socket service;                      // the local service's end of the dialled connection
  std::unique_ptr<rt::TaskGroup> tasks;     // owns the relay
  rt::JoinHandle<void> relay;
};

// Client connection with `early` sent behind a request line, the request line read off, a dial to a
// listener, and the relay running.
awaitable<RelayRig> start_relay(std::string early) {
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<sys::UnixStream>(ex);
  sys::UnixStream daemon_end(ex);
  asio::local::connect_pair(*client, daemon_end);
  std::string first = "{\"id\":1,\"method\":\"net.connect\"}\n" + early;
  co_await asio::async_write(*client, asio::buffer(first), asio::use_awaitable);
  auto halves = sys::split(std::move(daemon_end));
  wire::BufferedReader<sys::ReadHalf> reader(std::move(halves.first));
  while (reader.buffered().size() < first.size()) {
    boost::system::error_code ec;
    co_await reader.fill(ec);
  }
  auto line = co_await wire::read_frame(reader, 4096);
  EXPECT_TRUE(line.ok() && *line);

  auto acceptor = listen_on(ex, kV4, 0);
  const std::uint16_t port = acceptor->local_endpoint().port();
  std::vector<asio::ip::address> addrs{kV4};
  auto dial = dial_loopback(addrs, port);
  auto dialled = co_await std::move(dial);
  EXPECT_TRUE(dialled.ok());
  Tcp::socket service = co_await acceptor->async_accept(asio::use_awaitable);
  auto tasks = std::make_unique<rt::TaskGroup>();
  auto relay =
      tasks->spawn(ex, serve_tcp(std::move(reader), std::move(halves.second), std::move(*dialled.socket), 7, port));
  co_return RelayRig{client, std::move(service), std::move(tasks), std::move(relay)};
}

// `s` and `ec` are the awaiting test's.
template <class S>
awaitable<std::string> read_to_end(S& s, error_code& ec) {
  std::string out;
  char buf[1024];
  for (;;) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec) break;
  }
  if (ec == asio::error::eof) ec = {};
  co_return out;
}

TEST_F(NetTest, RelayPassesBufferedBytesFirstAndHalfClosesEachWay) {
  run([]() -> awaitable<void> {
    RelayRig rig = co_await start_relay("EARLY-");
    co_await asio::async_write(*rig.client, asio::buffer(std::string("LATE")), asio::use_awaitable);
    rig.client->shutdown(sys::UnixStream::shutdown_send);

    // The service sees everything in order, then the end, and can still answer.
    error_code ec;
    std::string got = co_await read_to_end(rig.service, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "EARLY-LATE");
    std::string answer(20000, 'a');
    co_await asio::async_write(rig.service, asio::buffer(answer), asio::use_awaitable);
    rig.service.shutdown(Tcp::socket::shutdown_send);

    std::string back = co_await read_to_end(*rig.client, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, answer);
    co_await rig.relay.join();
  });
}

TEST_F(NetTest, ClientThatBreaksResetsTheService) {
  run([]() -> awaitable<void> {
    RelayRig rig = co_await start_relay("");
    // The service's bytes reach the client's socket but are never read: closing it then breaks the
    // connection (a reset), not an orderly end.
    co_await asio::async_write(rig.service, asio::buffer(std::string("unread")), asio::use_awaitable);
    while (rig.client->available() == 0) co_await rt::sleep_for(1ms);
    rig.client->close();

    error_code ec;
    std::string got = co_await read_to_end(rig.service, ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    co_await rig.relay.join();
  });
}

}  // namespace
}  // namespace qz::net
