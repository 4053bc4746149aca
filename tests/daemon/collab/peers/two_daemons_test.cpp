// Two real `qz serve` daemons, each with its own data dir, reached as linked machines over the P2P transport
// through a test relay: dial, "auth" with the token each minted for the other, "hello", calls answered at
// the collaboration peer scope, a refused token, a link that still dials with the transport token of its
// pairing string, and a daemon stopped (its mark, the retry) and started again (a new connection).

#include <csignal>
#include <fstream>
#include <optional>

#include "common/temp_dir.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/links.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::peers::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

const std::string kTokenForB = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kTokenForA = "1f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f1";

// A daemon's data dir holding the token it minted for its one linked machine.
void mint(const std::filesystem::path& dir, const std::string& machine, const std::string& name,
          const std::string& token) {
  std::ofstream(dir / "collab_tokens.json")
      << "[\n  {\n    \"machine\": \"" << machine << "\",\n    \"machine_name\": \"" << name << "\",\n    \"token\": \""
      << token << "\"\n  }\n]\n";
}

class TwoDaemonsTest : public rt::testing::RtTest {
 protected:
  TwoDaemonsTest() {
    mint(a_dir.path(), "m-b", "B", kTokenForB);
    mint(b_dir.path(), "m-a", "A", kTokenForA);
    start_a();
    b.emplace(b_dir.path(), relay.serve_args(b_dir.path()), std::nullopt, std::vector<std::string>{relay.ca_env()});
    EXPECT_TRUE(b->wait_listening()) << b->err();
    EXPECT_TRUE(relay.registered(b_dir.path())) << b->err();
  }

  // Each start registers with the relay again.
  void start_a() {
    a.emplace(a_dir.path(), relay.serve_args(a_dir.path()), std::nullopt, std::vector<std::string>{relay.ca_env()});
    EXPECT_TRUE(a->wait_listening()) << a->err();
    EXPECT_TRUE(relay.registered(a_dir.path(), ++a_starts)) << a->err();
  }

  // The calling side of one daemon: its link to the other, with the token it presents.
  std::shared_ptr<Connections> links_to(const std::string& machine, const std::string& name,
                                        const std::filesystem::path& dir, std::string token) {
    PeerLink link{machine, name, std::move(token),
                  DialTarget{collab_test::machine_key(dir).endpoint_id(), {relay.url()}}, ""};
    auto peers = std::make_shared<Connections>(
        [link](std::string_view m) -> std::optional<PeerLink> {
          if (m != link.machine) return std::nullopt;
          return link;
        },
        collab_test::dialling_endpoint(dialler.path()), "0.1.1", PeerDeadlines{5s, 5s, 5s});
    made.push_back(peers);
    return peers;
  }
  ~TwoDaemonsTest() override {
    for (auto& peers : made)
      run([peers]() -> rt::awaitable<void> {
        auto closing = peers->close();
        co_await std::move(closing);
      });
  }

  PeerResult call(const std::shared_ptr<Connections>& peers, std::string machine, std::string method,
                  Value params = Value::object()) {
    return run([peers, machine, method, params]() -> rt::awaitable<PeerResult> {
      auto op = peers->call(machine, method, params);
      PeerResult r = co_await std::move(op);
      co_return r;
    });
  }

  collab_test::P2pRelay relay;
  qz::testing::TempDir a_dir, b_dir, dialler;
  std::optional<qz::testing::ServeProcess> a, b;
  std::vector<std::shared_ptr<Connections>> made;
  std::size_t a_starts = 0;
};

TEST_F(TwoDaemonsTest, EachReachesTheOtherAtThePeerScope) {
  auto from_b = links_to("m-a", "A", a_dir.path(), kTokenForB);
  auto from_a = links_to("m-b", "B", b_dir.path(), kTokenForA);
  for (auto* side : {&from_b, &from_a}) {
    const std::string machine = side == &from_b ? "m-a" : "m-b";
    SCOPED_TRACE(machine);
    auto hello = call(*side, machine, "hello");
    ASSERT_TRUE(hello.ok()) << hello.error().text();
    EXPECT_EQ(hello.value()["protocol"], 1);
    EXPECT_TRUE((*side)->reachable(machine));

    // Held to the peer scope: the other daemon refuses what a linked machine may not call, and the
    // connection stays.
    auto refused = call(*side, machine, "session.list");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().call, CallError::rpc(-32001, "session.list isn't available to a collaboration peer"));
    auto as_local = call(*side, machine, "collab.read", Value{{"session_id", "s-1"}});
    EXPECT_EQ(as_local.error().text(), "a collaboration peer can't call as a local chat: use `via`");
    EXPECT_TRUE((*side)->connected(machine));
    EXPECT_TRUE((*side)->reachable(machine));
  }
  for (auto* d : {&a, &b}) {
    const std::string logged = (*d)->out() + (*d)->err();
    EXPECT_EQ(logged.find(kTokenForA), std::string::npos);
    EXPECT_EQ(logged.find(kTokenForB), std::string::npos);
  }
  EXPECT_NE((a->out() + a->err()).find("collaboration peer m-b"), std::string::npos) << a->out() << a->err();
  EXPECT_NE((b->out() + b->err()).find("collaboration peer m-a"), std::string::npos) << b->out() << b->err();
}

TEST_F(TwoDaemonsTest, ATokenTheOtherDaemonDidNotMintIsRefused) {
  // A's token for B presented to B, which minted another.
  auto wrong = links_to("m-b", "B", b_dir.path(), kTokenForB);
  auto r = call(wrong, "m-b", "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "B (hello): auth: authentication required");
  EXPECT_FALSE(wrong->reachable("m-b"));
  EXPECT_FALSE(wrong->connected("m-b"));
}

TEST_F(TwoDaemonsTest, ALinkWithoutItsOwnTokenPresentsTheTransportTokenOfItsPairingString) {
  // An older link: stored with A's full pairing string and no token of its own.
  std::string transport;
  std::ifstream(a_dir.path() / "qz.token") >> transport;
  ASSERT_FALSE(transport.empty());
  const Value links = Value::array({Value{{"machine", "m-a"},
                                          {"machine_name", "A"},
                                          {"pairing", collab_test::pairing_of(a_dir.path(), relay.url(), transport)},
                                          {"token", nullptr}}});
  std::ofstream(dialler.path() / "collab_links.json") << links.dump();
  Peers peers(dialler.path(), nullptr, collab_test::dialling_endpoint(dialler.path()));
  auto connections = peers.connections();
  made.push_back(connections);
  EXPECT_EQ(peers.links().front().scoped, false);
  // The transport token gives the whole daemon, not the peer scope.
  auto listed = call(connections, "m-a", "session.list");
  ASSERT_TRUE(listed.ok()) << listed.error().text() << a->err();
  EXPECT_TRUE(listed.value().contains("sessions")) << listed.value().dump();
  EXPECT_TRUE(connections->reachable("m-a"));
  const std::string logged = a->out() + a->err();
  EXPECT_EQ(logged.find(transport), std::string::npos);
  EXPECT_EQ(logged.find("collaboration peer"), std::string::npos);
}

TEST_F(TwoDaemonsTest, AStoppedDaemonIsMarkedAndARestartedOneIsReachedAgain) {
  auto from_b = links_to("m-a", "A", a_dir.path(), kTokenForB);
  ASSERT_TRUE(call(from_b, "m-a", "hello").ok());
  ASSERT_TRUE(from_b->connected("m-a"));

  a->signal(SIGTERM);
  EXPECT_EQ(a->wait(), 0) << a->err();
  a.reset();
  // The cached connection ends with the daemon; the next call dials again, and again, and gives up.
  EXPECT_TRUE(rt::testing::eventually([&] { return !from_b->connected("m-a"); }));
  auto r = call(from_b, "m-a", "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("A (hello): connecting: ")) << r.error().text();
  ASSERT_TRUE(r.error().call);
  EXPECT_EQ(r.error().call->kind(), CallError::Kind::Unsent);
  EXPECT_FALSE(from_b->reachable("m-a"));
  EXPECT_FALSE(from_b->connected("m-a"));

  start_a();
  auto again = call(from_b, "m-a", "hello");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(from_b->reachable("m-a"));
  EXPECT_TRUE(from_b->connected("m-a"));
}

}  // namespace
}  // namespace qz::collab::peers::testing
