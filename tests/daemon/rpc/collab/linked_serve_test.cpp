// Two real `qz serve` daemons linked over the P2P transport as the app links two machines (pairing string
// and token from the one reached, the link set on the one that dials), and a machine that never answers: the link's probe, the
// chat tree across machines, a revoked token, and the rules' questions to a linked machine.

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "daemon/rpc/collab/serve_rows.hpp"
#include "support/rt_fixture.hpp"

namespace qz::rpc::collab::testing {
namespace {

using json::Value;
using protocol::session::ParentRef;
using namespace std::chrono_literals;

// A machine that takes connections and never answers a request on them.
::qz::mcp::testing::Reply never_answered(const std::string&, const Value&) {
  ::qz::mcp::testing::Reply r;
  r.silent = true;
  return r;
}

class LinkedDaemonsTest : public rt::testing::RtTest {
 protected:
  LinkedDaemonsTest() : a(tmp.path(), "m-a"), b(tmp.path(), "m-b") {
    const ParentRef root{"m-a", "A", "s-root", "claude", "Root"};
    a.seed("s-root", "Root", std::nullopt, 1);
    a.seed("s-a1", "Here", root, 2);
    b.seed("s-b1", "There one", root, 3);
    b.seed("s-b2", "There two", root, 4);
    b.seed("s-b3", "Unrelated", std::nullopt, 5);
    a.start({relay.ca_env()}, relay.serve_args(a.data()));
    b.start({relay.ca_env()}, relay.serve_args(b.data()));
    EXPECT_TRUE(relay.registered(a.data()));
    EXPECT_TRUE(relay.registered(b.data()));
  }

  // A links to B with B's pairing string and a token B mints for A.
  std::string link_a_to_b() {
    token_for_a = b.call("collab.mint_token", R"({"machine":"m-a","machine_name":"A"})").value("token", "");
    const std::string pairing = b.call("collab.pairing", "{}").value("pairing", "");
    EXPECT_EQ(a.call("collab.set_link", R"({"machine":"m-b","machine_name":"B","pairing":")" + pairing +
                                            R"(","token":")" + token_for_a + "\"}"),
              Value::object());
    return pairing;
  }

  ::qz::collab_test::P2pRelay relay;
  qz::testing::TempDir tmp;
  CollabDaemon a, b;
  std::string token_for_a;
};

std::vector<std::string> children_of_tree(const Value& tree) {
  return tree.is_object() && tree.contains("children") ? handles_of(tree["children"]) : std::vector<std::string>{};
}

TEST_F(LinkedDaemonsTest, TreesReachLinkedMachinesAndALinkThatNeverAnswersCostsItsLimitOnly) {
  const std::string pairing = link_a_to_b();
  EXPECT_EQ(a.call("collab.links", "{}"),
            Value::parse(R"({"links":[{"machine":"m-b","machine_name":"B","reachable":true,"scoped":true}]})"));

  // The family of s-root: this machine's children first, then the linked machine's; children_of itself
  // answers for its own machine only, so a query never travels more than one link.
  const std::vector<std::string> family = {"m-a/s-a1", "m-b/s-b1", "m-b/s-b2"};
  EXPECT_EQ(children_of_tree(a.call("collab.tree", R"({"session_id":"s-a1"})")), family);
  EXPECT_EQ(children_of_tree(a.call("collab.children_of", R"({"parent_handle":"s-root"})")),
            std::vector<std::string>{"m-a/s-a1"});
  const Value remote_row = a.call("collab.tree", R"({"session_id":"s-root"})")["children"][1];
  EXPECT_EQ(remote_row.value("machine", ""), "m-b");
  EXPECT_EQ(remote_row.value("title", ""), "There one");
  EXPECT_EQ(remote_row["parent"].value("session_id", ""), "s-root");

  // A machine that accepts and never answers: the link is kept, its probe gives up after its limit and
  // says so; trees wait for it no longer than that and list the others' children.
  ::qz::mcp::testing::StandInDaemon silent_daemon(tmp.path() / "silent.sock", never_answered);
  ::qz::collab_test::QuicStandIn silent(silent_daemon, relay, 0x31);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(a.call("collab.set_link", R"({"machine":"m-silent","machine_name":"Quiet","pairing":")" + silent.pairing() +
                                          R"(","token":"t"})"),
            Value::object());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(rt::testing::eventually(
      [&] { return a.logged().find("new collaboration link didn't answer its first probe") != std::string::npos; }));
  EXPECT_NE(a.logged().find("timed out"), std::string::npos) << a.logged();
  EXPECT_EQ(a.call("collab.links", "{}"), Value::parse(R"({"links":[
      {"machine":"m-b","machine_name":"B","reachable":true,"scoped":true},
      {"machine":"m-silent","machine_name":"Quiet","reachable":false,"scoped":true}]})"));
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(children_of_tree(a.call("collab.tree", R"({"session_id":"s-root"})")), family);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(a.call("collab.remove_link", R"({"machine":"m-silent"})"), Value::object());

  // B revokes A's token (it has no link to A, so it says so): A's next dial is refused, and the tree
  // shows B's children no more.
  EXPECT_EQ(b.call("collab.remove_link", R"({"machine":"m-a"})"), error_of(-32000, "machine m-a isn't linked"));
  EXPECT_EQ(a.call("collab.set_link", R"({"machine":"m-b","machine_name":"B","pairing":")" + pairing +
                                          R"(","token":")" + token_for_a + "\"}"),
            Value::object());
  EXPECT_EQ(a.call("collab.links", "{}")["links"][0].value("reachable", true), false);
  EXPECT_EQ(children_of_tree(a.call("collab.tree", R"({"session_id":"s-root"})")),
            std::vector<std::string>{"m-a/s-a1"});

  a.stop();
  b.stop();
  for (const auto* d : {&a, &b}) {
    EXPECT_EQ(d->logged().find(token_for_a), std::string::npos);
    EXPECT_EQ(d->logged().find(pairing), std::string::npos);
  }
}

TEST_F(LinkedDaemonsTest, TheRulesAskALinkedMachineForChildrenAndFailSoft) {
  link_a_to_b();
  // A's side of the link, as the rules use it.
  qz::collab::peers::PeerLink link{
      "m-b", "B", token_for_a,
      qz::collab::peers::DialTarget{::qz::collab_test::machine_key(b.data()).endpoint_id(), {relay.url()}}, ""};
  auto connections = std::make_shared<qz::collab::peers::Connections>(
      [link](std::string_view m) -> std::optional<qz::collab::peers::PeerLink> {
        if (m != link.machine) return std::nullopt;
        return link;
      },
      ::qz::collab_test::dialling_endpoint(tmp.path() / "dialler"), "0.1.1",
      qz::collab::peers::PeerDeadlines{5s, 5s, 5s});
  auto relations = std::make_shared<qz::collab::PeerRelations>(connections);
  auto children = [&](std::string machine, std::string target) {
    return run([relations, machine, target]() -> rt::awaitable<std::vector<std::string>> {
      auto op = relations->children_on(machine, target);
      auto r = co_await std::move(op);
      co_return r;
    });
  };
  EXPECT_EQ(children("m-b", "m-a/s-root"), (std::vector<std::string>{"m-b/s-b1", "m-b/s-b2"}));
  EXPECT_EQ(children("m-b", "m-a/s-a1"), std::vector<std::string>{});
  EXPECT_EQ(children("m-nowhere", "m-a/s-root"), std::vector<std::string>{});
  // The linked machine's status read names the chat's parent.
  auto parent = run([relations]() -> rt::awaitable<std::optional<std::string>> {
    auto op = relations->parent_of("m-b/s-b1", protocol::events::PeerRef{"m-a/s-a1", "claude", "Here", "A"});
    auto r = co_await std::move(op);
    co_return r;
  });
  EXPECT_EQ(parent, std::optional<std::string>("m-a/s-root"));
  EXPECT_EQ(qz::collab::answering_limit(*connections), 5s);
  run([connections]() -> rt::awaitable<void> {
    auto closing = connections->close();
    co_await std::move(closing);
  });
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace qz::rpc::collab::testing
