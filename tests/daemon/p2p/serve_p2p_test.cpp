// `qz serve --p2p` for real: the daemon binds its QUIC endpoint, logs where, and a QUIC client that pins
// the endpoint id from the log is served over a stream with the token from qz.token; `system.status` then
// reports the listener. SIGTERM ends the daemon cleanly with its P2P connections. With `--relay-url` naming
// a running relay, a client that has only the id and the relay reaches the daemon through it.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../server/serve_process.hpp"
#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"
#include "relay_standin.hpp"
#include "stream_fd.hpp"
#include "daemon/p2p/quic.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::ServeProcess;
using testing::TempDir;

std::optional<p2p::PeerKey> key_of_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  p2p::PeerKey out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Reads one line from a blocking descriptor (empty at end of stream).
std::string roundtrip(int fd, const std::string& line) { return testing::exchange_line(fd, line); }

std::string token_of(const fs::path& dir) {
  std::string token;
  std::ifstream in(dir / "qz.token");
  std::getline(in, token);
  return token;
}

// A dialling endpoint of the test's own, on loopback.
std::shared_ptr<p2p::Endpoint> dialler(rt::Runtime& runtime) {
  p2p::EndpointOptions o;
  o.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{9});
  o.host = "127.0.0.1";
  o.accept_incoming = false;
  auto bound = p2p::Endpoint::bind(runtime.executor(), std::move(o));
  EXPECT_TRUE(bound.ok());
  return bound.ok() ? *bound : nullptr;
}

// A new stream of `conn` as a blocking descriptor; -1 when none opened.
int stream_fd(rt::Runtime& runtime, std::shared_ptr<p2p::Connection> conn) {
  auto stream = rt::block_on(
      runtime, [conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await conn->open_stream(); });
  if (!stream.ok()) return -1;
  return testing::blocking_fd(*stream);
}

// The stream authenticates with `token` and is answered.
void expect_served(int fd, const std::string& token) {
  EXPECT_EQ(roundtrip(fd, R"({"id":1,"method":"auth","params":{"token":")" + token + "\"}}"),
            R"({"id":1,"result":{"ok":true}})");
  const std::string hello = roundtrip(fd, R"({"id":2,"method":"hello"})");
  EXPECT_TRUE(hello.starts_with(R"({"id":2,"result":{"protocol":1,)")) << hello;
}

TEST(ServeP2p, AQuicClientIsServedWithTheToken) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  ServeProcess daemon(dir, {"--p2p", "--relay-url", "https://relay.test.invalid"});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  std::smatch m;
  const std::regex listening(R"(P2P transport listening.*endpoint=([0-9a-f]{64}).*port=([0-9]+))");
  std::string err;
  ASSERT_TRUE(rt::testing::eventually([&] {
    err = daemon.out();
    return std::regex_search(err, m, listening);
  })) << err;
  const auto key = key_of_hex(m[1].str());
  const auto port = static_cast<std::uint16_t>(std::stoi(m[2].str()));
  ASSERT_TRUE(key);
  EXPECT_NE(err.find("relay=https://relay.test.invalid/"), std::string::npos) << err;
  EXPECT_NE(err.find("relay_source=flag"), std::string::npos) << err;
  const std::string token = token_of(dir);
  ASSERT_FALSE(token.empty());

  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto ep = dialler(runtime);
  ASSERT_TRUE(ep);
  auto conn = rt::block_on(runtime, [ep, port, key]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
    co_return co_await ep->dial("127.0.0.1", port, *key);
  });
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  const int fd = stream_fd(runtime, *conn);
  ASSERT_GE(fd, 0);
  expect_served(fd, token);
  auto status = json::Value::parse(roundtrip(fd, R"({"id":3,"method":"system.status"})"));
  EXPECT_EQ(status["result"]["p2p"], true);
  EXPECT_EQ(status["result"]["p2p_endpoint_id"], m[1].str());
  EXPECT_EQ(status["result"]["p2p_relay_source"], "flag");
  EXPECT_EQ(status["result"]["p2p_relays"], json::Value::array({"https://relay.test.invalid/"}));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  // The daemon's end closed the connection on its way out.
  auto info = rt::block_on(runtime, [c = *conn]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await c->closed(); });
  EXPECT_TRUE(info.by_peer) << info.text();
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  rt::block_on(runtime, [ep]() -> rt::awaitable<void> { co_await ep->close(); });
}

TEST(ServeP2p, AClientReachesTheDaemonThroughItsRelay) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(tmp / "ca");
  const auto authority = testing::make_test_authority(tmp / "ca");
  ASSERT_TRUE(authority.made);
  testing::ScopedEnv ca("QZ_RELAY_CA_FILE", authority.ca.c_str());
  testing::RelayStandin relay(authority, {"--no-direct"});
  ServeProcess daemon(dir, {"--p2p", "--relay-url", relay.url()}, std::nullopt,
                      {"QZ_RELAY_CA_FILE=" + authority.ca.native()});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  std::smatch m;
  const std::regex listening(R"(P2P transport listening.*endpoint=([0-9a-f]{64}))");
  std::string out;
  ASSERT_TRUE(rt::testing::eventually([&] {
    out = daemon.out();
    return std::regex_search(out, m, listening);
  })) << out;
  const std::string id = m[1].str();
  const auto key = key_of_hex(id);
  ASSERT_TRUE(key);
  ASSERT_TRUE(relay.waits_for("registered " + id)) << daemon.err();

  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto ep = dialler(runtime);
  ASSERT_TRUE(ep);
  auto conn =
      rt::block_on(runtime, [ep, key, url = relay.url()]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
        auto dialling = ep->dial(*key, std::vector<std::string>{url});
        co_return co_await std::move(dialling);
      });
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ((*conn)->paths().get().relay, relay.url());
  const int fd = stream_fd(runtime, *conn);
  ASSERT_GE(fd, 0);
  expect_served(fd, token_of(dir));
  ::close(fd);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  rt::block_on(runtime, [ep]() -> rt::awaitable<void> { co_await ep->close(); });
}

}  // namespace
}  // namespace qz
