// The P2P endpoint through a relay (relay/relay.py, a real TLS server on 127.0.0.1 with a test authority):
// a client that knows only the listener's id and relay dials it and is served; on loopback the connection
// then moves to the direct UDP path, unless the relay withholds the addresses; connections over the
// product's relay are closed with 402 while the account says that relay refuses this machine; relays that
// close, answer garbage or never answer give clear errors and harm nothing else; and the relay refuses a
// registration whose signature is not the id's, or was made for another relay.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "../server/conn_fixture.hpp"
#include "stream_fd.hpp"
#include "common/temp_dir.hpp"
#include "daemon/account/account.hpp"
#include "daemon/p2p/listen.hpp"
#include "daemon/p2p/quic.hpp"
#include "daemon/p2p/relay_client.hpp"
#include "relay_standin.hpp"
#include "support/rt/watch.hpp"
#include "sys/fd.hpp"
#include "support/text.hpp"

namespace qz::server::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;
using qz::testing::RelayStandin;

const std::string kRelayToken = "p2p-relay-token";

// A registration made by hand, for what the daemon's client never does.
class RawRelayClient {
 public:
  explicit RawRelayClient(const RelayStandin& relay) : ctx_(boost::asio::ssl::context::tls_client), stream_(io_, ctx_) {
    namespace asio = boost::asio;
    ctx_.load_verify_file(relay.ca().native());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    const std::string alpn = std::string(1, static_cast<char>(p2p::kRelayAlpn.size())) + std::string(p2p::kRelayAlpn);
    SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(relay.port()));
    stream_.next_layer().connect(at);
    stream_.handshake(asio::ssl::stream_base::client);
  }

  std::pair<int, std::string> read_frame() {
    std::array<std::uint8_t, 3> head{};
    boost::asio::read(stream_, boost::asio::buffer(head));
    std::string payload((std::size_t{head[1]} << 8) | head[2], '\0');
    boost::asio::read(stream_, boost::asio::buffer(payload));
    return {head[0], payload};
  }

  // Registers `id`, the challenge signed by `signer` for `url`; the relay's answer.
  std::pair<int, std::string> register_as(const p2p::SecretKey& id, const p2p::SecretKey& signer,
                                          const std::string& url) {
    auto [type, challenge] = read_frame();
    EXPECT_EQ(type, static_cast<int>(p2p::RelayFrame::challenge));
    const auto nonce = std::span(reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size());
    const auto sig = p2p::relay_sign(signer, p2p::relay_register_message(url, nonce));
    std::string payload(reinterpret_cast<const char*>(id.public_key.data()), id.public_key.size());
    payload.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    boost::asio::write(stream_, boost::asio::buffer(p2p::relay_frame(p2p::RelayFrame::register_, payload)));
    return read_frame();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

class P2pRelayTest : public ConnTest {
 protected:
  P2pRelayTest()
      : authority(qz::testing::make_test_authority(ca_dir.path())), ca_env("QZ_RELAY_CA_FILE", authority.ca.c_str()) {}
  ~P2pRelayTest() override {
    run([this]() -> rt::awaitable<void> {
      for (auto& ep : clients) {
        auto closing = ep->close();
        co_await std::move(closing);
      }
      auto closing = listener.close();
      co_await std::move(closing);
    });
    account::set_relay_refused(false);
  }

  // Listens through `relays`; `defaults` stand for the product's relays.
  void listen(std::vector<std::string> relays, std::vector<std::string> defaults = {}) {
    p2p::ServeContext ctx;
    ctx.data_dir = dir.path();
    ctx.host = "host-1";
    ctx.relay_values = std::move(relays);
    ctx.default_relays = std::move(defaults);
    ctx.services = services;
    ctx.token = std::make_shared<const std::string>(kRelayToken);
    ctx.ex = ex();
    ctx.bind_host = "127.0.0.1";
    ctx.conn_options = options();
    listener.set_serve_context(std::move(ctx));
    auto started = run([this]() -> rt::awaitable<Result<void>> { co_return co_await listener.ensure_listening({}); });
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto key = p2p::load_secret(dir.path());
    ASSERT_TRUE(key.ok() && *key);
    server = **key;
  }

  std::shared_ptr<p2p::Endpoint> client_endpoint(std::uint8_t seed = 7, p2p::RelayTiming timing = {}) {
    p2p::EndpointOptions o;
    o.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{seed});
    o.host = "127.0.0.1";
    o.accept_incoming = false;
    o.relay_timing = timing;
    auto bound = p2p::Endpoint::bind(ex(), std::move(o));
    EXPECT_TRUE(bound.ok());
    clients.push_back(*bound);
    return *bound;
  }

  Result<std::shared_ptr<p2p::Connection>> dial(const std::shared_ptr<p2p::Endpoint>& ep,
                                                std::vector<std::string> relays) {
    return run([ep, key = server.public_key, relays]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
      co_return co_await ep->dial(key, relays);
    });
  }

  Client open(const std::shared_ptr<p2p::Connection>& conn) {
    auto stream = run([conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await conn->open_stream(); });
    if (!stream.ok()) throw std::runtime_error(stream.error().to_string());
    return Client(qz::testing::blocking_fd(*stream));
  }

  // A stream authenticates with the token and is answered.
  ::testing::AssertionResult served(const std::shared_ptr<p2p::Connection>& conn) {
    auto c = open(conn);
    if (!c.send(R"({"id":1,"method":"auth","params":{"token":")" + kRelayToken + "\"}}\n"))
      return ::testing::AssertionFailure() << "the stream took no bytes";
    Value r = c.reply();
    if (!(r == Value{{"id", 1}, {"result", {{"ok", true}}}})) return ::testing::AssertionFailure() << r.dump();
    if (!c.send(R"({"id":2,"method":"echo","params":{"n":2}})"
                "\n"))
      return ::testing::AssertionFailure() << "no echo sent";
    r = c.reply();
    if (!(r == Value{{"id", 2}, {"result", {{"n", 2}}}})) return ::testing::AssertionFailure() << r.dump();
    return ::testing::AssertionSuccess();
  }

  std::optional<std::string> relay_of(const std::shared_ptr<p2p::Connection>& conn) {
    return conn->paths().get().relay;
  }

  // Until the connection's path is direct.
  bool becomes_direct(const std::shared_ptr<p2p::Connection>& conn) {
    return rt::testing::eventually([&] { return !relay_of(conn) && !conn->paths().get().ended; });
  }

  std::string server_hex() const { return server.endpoint_id(); }
  void expect_one_punch(bool late);

  qz::testing::TempDir ca_dir;
  qz::testing::TestAuthority authority;
  qz::testing::ScopedEnv ca_env;
  p2p::Listener listener;
  std::vector<std::shared_ptr<p2p::Endpoint>> clients;
  p2p::SecretKey server;
};

TEST_F(P2pRelayTest, ADiallerThatKnowsOnlyTheIdAndRelayIsServedThenMovesToTheDirectPath) {
  RelayStandin relay(authority);
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for("registered " + server_hex())) << ::testing::PrintToString(relay.events());
  // The listener's address as the relay saw it, for the dialler to try.
  ASSERT_TRUE(relay.waits_for("observed " + server_hex() + " 127.0.0.1:"));
  auto ep = client_endpoint();
  auto conn = dial(ep, {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_TRUE(served(*conn));
  // The addresses went through the relay, and the path moved.
  EXPECT_TRUE(relay.waits_for("addrs " + ep->endpoint_id() + " " + server_hex()));
  ASSERT_TRUE(becomes_direct(*conn));
  // Both ends carry on over the direct path, with the relay gone.
  relay.stop();
  EXPECT_TRUE(served(*conn));
}

TEST_F(P2pRelayTest, WithTheDirectPathBlockedEverythingStaysOnTheRelay) {
  RelayStandin relay(authority, {"--no-direct"});
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for("registered " + server_hex()));
  auto ep = client_endpoint();
  auto conn = dial(ep, {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ(relay_of(*conn), relay.url());
  auto c = open(*conn);
  ASSERT_TRUE(c.send(R"({"id":1,"method":"auth","params":{"token":")" + kRelayToken + "\"}}\n"));
  EXPECT_EQ(c.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  // More than the stream window, each way, datagram by datagram through the relay.
  const std::string big(2 << 20, 'r');
  ASSERT_TRUE(c.send(R"({"id":2,"method":"echo","params":")" + big + "\"}\n"));
  EXPECT_EQ(c.reply(), (Value{{"id", 2}, {"result", big}}));
  EXPECT_EQ(relay_of(*conn), relay.url());
  EXPECT_FALSE(relay.saw("observed "));
  // Closing the listener tells the client through the relay before the relay connection goes.
  run([this]() -> rt::awaitable<void> {
    auto closing = listener.close();
    co_await std::move(closing);
  });
  auto info = run([c = *conn]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await c->closed(); });
  EXPECT_TRUE(info.by_peer) << info.text();
  EXPECT_TRUE(c.ends());
}

TEST_F(P2pRelayTest, AnAddressThatNeverAnswersLeavesTheConnectionOnTheRelay) {
  // A closed port on loopback stands for an address behind a NAT that lets nothing in.
  RelayStandin relay(authority, {"--observed-as", "127.0.0.1:9"});
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for("observed " + server_hex()));
  auto ep = client_endpoint();
  auto conn = dial(ep, {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(relay.waits_for("addrs " + server_hex() + " " + ep->endpoint_id() + " 127.0.0.1:9"));
  // Well past the path check's time limit (a few probe timeouts of this fast path).
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(relay_of(*conn), relay.url());
  EXPECT_TRUE(served(*conn));
}

TEST_F(P2pRelayTest, EndsToldTheirAddressesOnlyAfterTheHandshakeStillExchangeThemAndMoveToTheDirectPath) {
  // The relay answers each end's probe only once the dialler's first addresses (none yet) have passed.
  RelayStandin relay(authority, {"--late-observed"});
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for("registered " + server_hex()));
  auto ep = client_endpoint();
  auto conn = dial(ep, {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  const std::string dialler = ep->endpoint_id();
  EXPECT_TRUE(relay.waits_for("addrs " + dialler + " " + server_hex() + " 127.0.0.1:"))
      << ::testing::PrintToString(relay.events());
  EXPECT_TRUE(relay.waits_for("addrs " + server_hex() + " " + dialler + " 127.0.0.1:"))
      << ::testing::PrintToString(relay.events());
  ASSERT_TRUE(becomes_direct(*conn));
  EXPECT_TRUE(served(*conn));
}

// A socket of the test stands for the dialler's address as its NAT shows it; the relay tells both ends so,
// on time or, `late`, only after the handshake. The listener punches toward it once, either way.
void P2pRelayTest::expect_one_punch(bool late) {
  const sys::Fd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int punched = socket_fd.get();
  ASSERT_GE(punched, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(punched, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(punched, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  std::vector<std::string> flags = {"--observed-as", address};
  if (late) flags.push_back("--late-observed");
  RelayStandin relay(authority, flags);
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for((late ? "registered " : "observed ") + server_hex()));
  auto ep = client_endpoint();
  auto conn = dial(ep, {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(relay.waits_for("addrs " + ep->endpoint_id() + " " + server_hex() + " " + address))
      << ::testing::PrintToString(relay.events());
  // The dialler's path checks land here too; the punch is the datagram from the listener's port.
  int punches = 0;
  for (;;) {
    pollfd p{punched, POLLIN, 0};
    // Once one came, a while longer to see that no second one does.
    if (::poll(&p, 1, punches == 0 ? 30'000 : 1'000) != 1) break;
    char buf[2048];
    sockaddr_in src{};
    socklen_t srclen = sizeof src;
    const auto n = ::recvfrom(punched, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srclen);
    if (n < 0) break;
    if (ntohs(src.sin_port) == listener.endpoint()->port() && std::string_view(buf, n) == p2p::kPunchMagic) ++punches;
  }
  EXPECT_EQ(punches, 1);
  // Nothing answers there, so the connection stays on the relay and keeps serving.
  EXPECT_TRUE(served(*conn));
}

TEST_F(P2pRelayTest, TheListenerSendsAPunchTowardTheDiallersAddressToLetItsPathCheckIn) { expect_one_punch(false); }

TEST_F(P2pRelayTest, TheListenerPunchesWhenTheDiallerLearnsItsAddressOnlyAfterTheHandshake) { expect_one_punch(true); }

TEST_F(P2pRelayTest, TheRelayRefusalClosesConnectionsOverADefaultRelayOnly) {
  RelayStandin product(authority, {"--no-direct"});
  RelayStandin own(authority, {"--no-direct"});
  listen({product.url(), own.url()}, {product.url()});
  ASSERT_TRUE(product.waits_for("registered " + server_hex()));
  ASSERT_TRUE(own.waits_for("registered " + server_hex()));
  auto ep = client_endpoint();
  auto over_product = dial(ep, {product.url()});
  ASSERT_TRUE(over_product.ok()) << over_product.error().to_string();
  auto over_own = dial(ep, {own.url()});
  ASSERT_TRUE(over_own.ok()) << over_own.error().to_string();
  ASSERT_TRUE(served(*over_product));
  ASSERT_TRUE(served(*over_own));

  account::set_relay_refused(true);
  auto info = run([c = *over_product]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await c->closed(); });
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, p2p::kCloseRelayRefused);
  EXPECT_EQ(info.reason, "the Quillory relay no longer admits this machine");
  const std::string remote = p2p::short_id(p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key);
  EXPECT_EQ(rt::testing::LogCapture::get().count(
                {"p2p connection over the Quillory relay closed: the relay no longer admits this machine",
                 "remote=" + remote}),
            1u);
  // The user's own relay is left alone, and so is a new connection over it.
  EXPECT_TRUE(served(*over_own));
  EXPECT_FALSE((*over_own)->close_info().has_value());
  // A new connection over the product's relay is closed as soon as it is up.
  auto again = dial(ep, {product.url()});
  if (again.ok()) {
    auto closed = run([c = *again]() -> rt::awaitable<p2p::CloseInfo> { co_return co_await c->closed(); });
    EXPECT_EQ(closed.code, p2p::kCloseRelayRefused);
  }
}

TEST_F(P2pRelayTest, RelaysThatMisbehaveGiveClearErrorsAndHarmNothingElse) {
  RelayStandin good(authority, {"--no-direct"});
  listen({good.url()});
  ASSERT_TRUE(good.waits_for("registered " + server_hex()));
  p2p::RelayTiming quick;
  quick.connect_timeout = 500ms;
  quick.backoff_min = 50ms;
  quick.backoff_max = 200ms;
  auto ep = client_endpoint(7, quick);
  auto conn = dial(ep, {good.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();

  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"close", "the relay closed the connection"},
      {"garbage", "the relay sent a frame of 65535 bytes"},
      {"silent", "no registration within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RelayStandin bad(authority, {"--mode", c.mode});
    auto failed = dial(ep, {bad.url()});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find(bad.url() + ": " + c.error), std::string::npos)
        << failed.error().to_string();
    // With a good relay after it, the dial goes through that one.
    auto through_good = dial(ep, {bad.url(), good.url()});
    ASSERT_TRUE(through_good.ok()) << through_good.error().to_string();
    EXPECT_TRUE(served(*through_good));
    // The connection made before is untouched.
    EXPECT_TRUE(served(*conn));
  }
  // A relay nobody listens at, and a peer the relay does not know.
  auto nobody = dial(ep, {"https://127.0.0.1:1/"});
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.error().to_string().find("https://127.0.0.1:1/: "), std::string::npos) << nobody.error().to_string();
  auto unknown = run([ep, url = good.url()]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
    const p2p::PeerKey stranger{1};
    auto dialling = ep->dial(stranger, std::vector<std::string>{url});
    co_return co_await std::move(dialling);
  });
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().to_string().find("the peer is not registered at the relay " + good.url()),
            std::string::npos)
      << unknown.error().to_string();
  EXPECT_TRUE(served(*conn));
}

TEST_F(P2pRelayTest, TheRelayRefusesARegistrationNotSignedByTheIdForThisRelay) {
  RelayStandin relay(authority);
  const auto id = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{3});
  const auto other = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{4});
  struct Case {
    const char* name;
    const p2p::SecretKey& signer;
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"signed by another key", other, relay.url(), false},
      {"signed for another relay", id, "https://127.0.0.1:1/", false},
      {"signed by the id for this relay", id, relay.url(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRelayClient raw(relay);
    auto [type, payload] = raw.register_as(id, c.signer, c.url);
    if (c.accepted) {
      EXPECT_EQ(type, static_cast<int>(p2p::RelayFrame::registered));
      continue;
    }
    EXPECT_EQ(type, static_cast<int>(p2p::RelayFrame::error));
    EXPECT_EQ(payload, std::string("\x00\x01", 2) + "bad signature");
  }
  ASSERT_TRUE(relay.waits_for("gone "));
  EXPECT_EQ(relay.events(), (std::vector<std::string>{"refused " + id.endpoint_id() + " bad signature",
                                                      "refused " + id.endpoint_id() + " bad signature",
                                                      "registered " + id.endpoint_id(), "gone " + id.endpoint_id()}));
}

TEST_F(P2pRelayTest, TheListenerRegistersAgainAfterTheRelayDropsIt) {
  RelayStandin relay(authority, {"--no-direct"});
  listen({relay.url()});
  ASSERT_TRUE(relay.waits_for("registered " + server_hex()));
  {
    // The same id registering elsewhere makes the relay drop the listener's connection.
    RawRelayClient raw(relay);
    auto [type, payload] = raw.register_as(server, server, relay.url());
    ASSERT_EQ(type, static_cast<int>(p2p::RelayFrame::registered));
  }
  // The listener comes back after its back-off and is reachable again.
  EXPECT_TRUE(rt::testing::eventually([&] {
    auto ev = relay.events();
    return std::count(ev.begin(), ev.end(), "registered " + server_hex()) >= 3;
  })) << ::testing::PrintToString(relay.events());
  auto conn = dial(client_endpoint(), {relay.url()});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_TRUE(served(*conn));
}

TEST_F(P2pRelayTest, TwoListeningEndpointsDialEachOtherThroughOneRelay) {
  RelayStandin relay(authority);
  std::vector<std::shared_ptr<p2p::Endpoint>> both;
  for (std::uint8_t seed : {21, 22}) {
    p2p::EndpointOptions o;
    o.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{seed});
    o.host = "127.0.0.1";
    o.relays = {relay.url()};
    auto bound = p2p::Endpoint::bind(ex(), std::move(o));
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    clients.push_back(*bound);
    both.push_back(*bound);
    ASSERT_TRUE(relay.waits_for("observed " + (*bound)->endpoint_id()));
  }
  // Each takes the other's attempt while dialling it: two connections share one stand-in on each side.
  auto outcome = run([this, both, url = relay.url()]() -> rt::awaitable<std::pair<bool, bool>> {
    auto accepting = [](std::shared_ptr<p2p::Endpoint> ep) -> rt::awaitable<bool> {
      auto next = co_await ep->accept();
      if (!next) co_return false;
      auto shaken = co_await (*next)->handshake();
      co_return shaken.ok();
    };
    auto a_takes = spawn(ex(), accepting(both[0]));
    auto b_takes = spawn(ex(), accepting(both[1]));
    const std::vector<std::string> relays{url};
    const p2p::PeerKey a_id = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{21}).public_key;
    const p2p::PeerKey b_id = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{22}).public_key;
    auto a_dials = both[0]->dial(b_id, relays);
    auto b_dials = both[1]->dial(a_id, relays);
    auto ab = co_await std::move(a_dials);
    auto ba = co_await std::move(b_dials);
    const bool a_took = co_await a_takes.join();
    const bool b_took = co_await b_takes.join();
    co_return std::pair<bool, bool>{ab.ok() && ba.ok(), a_took && b_took};
  });
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
  // The addresses went each way once per dial, and no answer was answered again.
  auto addrs = [&relay] {
    auto events = relay.events();
    return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("addrs "); });
  };
  EXPECT_TRUE(rt::testing::eventually([&] { return addrs() >= 4; }));
  std::this_thread::sleep_for(200ms);
  auto events = relay.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("addrs "); }),
            4)
      << ::testing::PrintToString(events);
}

}  // namespace
}  // namespace qz::server::testing
