#pragma once
// Linked machines over the P2P transport, as the collaboration tests use them: a test relay with its own
// authority, what makes a `qz serve` listen through it, pairing strings for a data dir's machine key, the
// dialling side of an in-process engine, and a scripted stand-in daemon reached over QUIC.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/p2p/peer_endpoint.hpp"
#include "daemon/p2p/quic.hpp"
#include "daemon/p2p/relay_standin.hpp"
#include "support/rt/group.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/task.hpp"

namespace qz::collab_test {

// The machine key of `data_dir` (made now when missing, as the daemon would at its start).
inline p2p::SecretKey machine_key(const std::filesystem::path& data_dir) {
  auto key = p2p::load_or_create_secret(data_dir);
  EXPECT_TRUE(key.ok()) << key.error().to_string();
  return key.ok() ? *key : p2p::SecretKey{};
}

// A test relay; `flags` as RelayStandin takes them ("--no-direct": peers never learn each other's address,
// so every connection stays on the relay). This process trusts its certificate while it lives.
class P2pRelay {
 public:
  explicit P2pRelay(std::vector<std::string> flags = {})
      : authority_(make_authority(dir_.path())),
        trusted_("QZ_RELAY_CA_FILE", authority_.ca.c_str()),
        relay_(authority_, std::move(flags)) {}

  const std::string& url() const { return relay_.url(); }
  qz::testing::RelayStandin& relay() { return relay_; }
  // `qz serve` arguments that make the daemon of `data_dir` listen through this relay. Its machine key is
  // made now, so that the test and the daemon never both make one.
  std::vector<std::string> serve_args(const std::filesystem::path& data_dir) const {
    (void)machine_key(data_dir);
    return {"--p2p", "--relay-url", relay_.url()};
  }
  // The environment entry that makes a daemon trust this relay's certificate.
  std::string ca_env() const { return "QZ_RELAY_CA_FILE=" + authority_.ca.native(); }
  const std::filesystem::path& ca() const { return authority_.ca; }
  // Waits until the endpoint `id` has registered `times` times in all (a restarted daemon registers again):
  // before that, a dial to it finds nobody.
  bool registered(const std::string& id, std::size_t times = 1) {
    return qz::testing::eventually([&] { return registrations(id) >= times; }, std::chrono::seconds(30));
  }
  std::size_t registrations(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : relay_.events()) n += e == "registered " + id;
    return n;
  }
  bool registered(const std::filesystem::path& data_dir, std::size_t times = 1) {
    return registered(machine_key(data_dir).endpoint_id(), times);
  }

 private:
  static qz::testing::TestAuthority make_authority(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "ca");
    auto made = qz::testing::make_test_authority(dir / "ca");
    EXPECT_TRUE(made.made);
    return made;
  }

  qz::testing::TempDir dir_;
  qz::testing::TestAuthority authority_;
  qz::testing::ScopedEnv trusted_;
  qz::testing::RelayStandin relay_;
};

// The pairing string that reaches the machine of `data_dir` through `relay_url`, carrying `token`.
inline std::string pairing_of(const std::filesystem::path& data_dir, const std::string& relay_url,
                              const std::string& token = "") {
  auto relay = p2p::parse_relay(relay_url);
  EXPECT_TRUE(relay.ok());
  return p2p::pairing_string(machine_key(data_dir).public_key, {relay.ok() ? *relay : p2p::RelayUrl{relay_url}}, token);
}

// The dialling side of an engine in this process: the machine key of `data_dir`, loopback.
inline std::shared_ptr<p2p::PeerEndpoint> dialling_endpoint(const std::filesystem::path& data_dir) {
  (void)machine_key(data_dir);
  return std::make_shared<p2p::PeerEndpoint>(
      nullptr, [data_dir] { return p2p::peer_identity(data_dir); }, "127.0.0.1");
}

// A scripted stand-in daemon (StandInDaemon) that other machines reach over QUIC through a relay: its own
// endpoint, registered with the relay, hands every stream to the stand-in as one connection.
class QuicStandIn {
 public:
  QuicStandIn(mcp::testing::StandInDaemon& daemon, P2pRelay& relay, std::uint8_t seed)
      : daemon_(daemon), relay_(relay.url()), seed_(seed), key_(key_of(seed)) {
    const std::size_t before = relay.registrations(key_.endpoint_id());
    p2p::EndpointOptions o;
    o.key = key_;
    o.host = "127.0.0.1";
    o.relays = {relay_};
    auto bound = p2p::Endpoint::bind(runtime_.executor(), std::move(o));
    EXPECT_TRUE(bound.ok()) << bound.error().to_string();
    if (!bound.ok()) return;
    endpoint_ = *bound;
    tasks_.spawn(runtime_.executor(), [this] { return accept_loop(); });
    EXPECT_TRUE(relay.registered(key_.endpoint_id(), before + 1));
  }
  ~QuicStandIn() {
    if (!endpoint_) return;
    rt::block_on(runtime_, [ep = endpoint_]() -> rt::awaitable<void> {
      auto closing = ep->close();
      co_await std::move(closing);
    });
    tasks_.stop_blocking();
  }
  QuicStandIn(const QuicStandIn&) = delete;
  QuicStandIn& operator=(const QuicStandIn&) = delete;

  std::string endpoint_id() const { return key_.endpoint_id(); }
  // The pairing string that reaches this stand-in, with an empty token.
  std::string pairing() const { return pairing(relay_, seed_); }
  // The same for the stand-in made with `seed` through `relay_url`, before it exists (or after it went).
  static std::string pairing(const std::string& relay_url, std::uint8_t seed) {
    auto relay = p2p::parse_relay(relay_url);
    return p2p::pairing_string(key_of(seed).public_key, {relay.ok() ? *relay : p2p::RelayUrl{relay_url}}, "");
  }

 private:
  static p2p::SecretKey key_of(std::uint8_t seed) {
    return p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{seed, 0x5a});
  }
  rt::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = endpoint_->accept();
      auto next = co_await std::move(accepting);
      if (!next) co_return;
      tasks_.spawn(runtime_.executor(), [this, conn = *next] { return serve(conn); });
    }
  }
  rt::awaitable<void> serve(std::shared_ptr<p2p::Connection> conn) {
    auto shaking = conn->handshake();
    auto shaken = co_await std::move(shaking);
    if (!shaken.ok()) co_return;
    for (;;) {
      auto accepting = conn->accept_stream();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      const int fd = stream->release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      daemon_.adopt(fd);
    }
  }

  mcp::testing::StandInDaemon& daemon_;
  std::string relay_;
  std::uint8_t seed_;
  p2p::SecretKey key_;
  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
  rt::TaskGroup tasks_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
};

}  // namespace qz::collab_test
