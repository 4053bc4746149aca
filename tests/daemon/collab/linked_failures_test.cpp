// A real `qz serve` linked to scripted stand-ins of other machines over the P2P transport: a machine
// that answers too late and one whose answers cannot be read leave the chat listing and the chat tree
// answered with what the others gave (the listing says which machines are missing); a wait watching a chat
// on a linked machine reports its snapshot, its changes and a lost contact once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "daemon/rpc/collab/collab_daemon.hpp"

namespace qz::collab {
namespace {

using namespace std::chrono_literals;
using json::Value;
using mcp::testing::Reply;
using mcp::testing::StandInDaemon;
using rpc::collab::testing::ReadingDaemon;

// A status row of a chat on machine `machine`, as a linked machine answers it.
Value remote_row(const std::string& machine, const std::string& id, const std::string& state,
                 std::optional<std::string> parent = std::nullopt) {
  Value row = Value{{"handle", machine + "/" + id},
                    {"session_id", id},
                    {"agent_id", "claude"},
                    {"title", "Far " + id},
                    {"machine", machine},
                    {"machine_name", machine},
                    {"state", state},
                    {"pending_approvals", 0},
                    {"archived", false},
                    {"last_activity_ms", 9000}};
  if (parent)
    row["parent"] = Value{
        {"machine", "m-a"}, {"machine_name", "A"}, {"session_id", *parent}, {"agent_id", "claude"}, {"title", "Asker"}};
  return row;
}

// Links `daemon` to the stand-ins, in this order, each named by its machine id.
void link_all(ReadingDaemon& daemon,
              const std::vector<std::pair<std::string, const collab_test::QuicStandIn*>>& machines) {
  std::string links;
  for (const auto& [machine, stand_in] : machines) {
    links += std::string(links.empty() ? "" : ",") + R"({"machine":")" + machine + R"(","machine_name":")" + machine +
             R"(","pairing":)" + Value(stand_in->pairing()).dump() + R"(,"token":")" + std::string(64, 'a') + "\"}";
  }
  collab_test::write(daemon.data() / "collab_links.json", "[" + links + "]");
}

TEST(LinkedFailures, ListingAndTreeAnswerWithoutASlowOrUnreadableMachine) {
  ReadingDaemon a(
      "m-a", {{"s-a", "Asker", 5000, std::nullopt, false, {}},
              {"s-kid", "Kid", 4000, protocol::session::ParentRef{"m-a", "A", "s-a", "claude", "Asker"}, false, {}}});
  qz::testing::TempDir sockets;
  StandInDaemon ok(sockets / "ok.sock", [](const std::string& m, const Value& p) {
    if (m == "collab.chats")
      return Reply::ok(Value{{"chats", Value::array({remote_row("m-ok", "s-1", "idle")})}, {"partial", false}});
    if (m == "collab.children_of")
      return Reply::ok(Value{{"children", Value::array({remote_row("m-ok", "s-k1", "running", "s-a")})}});
    return StandInDaemon::defaults(m, p);
  });
  StandInDaemon slow(sockets / "slow.sock", [](const std::string& m, const Value& p) {
    Reply r = Reply::ok(m == "collab.chats"
                            ? Value{{"chats", Value::array({remote_row("m-slow", "s-2", "idle")})}, {"partial", false}}
                            : Value{{"children", Value::array({remote_row("m-slow", "s-k2", "idle", "s-a")})}});
    if (m == "collab.chats" || m == "collab.children_of") r.delay = 7s;
    else r = StandInDaemon::defaults(m, p);
    return r;
  });
  StandInDaemon bad(sockets / "bad.sock", [](const std::string& m, const Value& p) {
    if (m == "collab.chats") return Reply::ok(Value{{"rows", Value::array()}, {"partial", false}});
    if (m == "collab.children_of") return Reply::ok(Value{{"children", "none"}});
    return StandInDaemon::defaults(m, p);
  });
  collab_test::QuicStandIn ok_p2p(ok, ReadingDaemon::relay(), 1);
  collab_test::QuicStandIn slow_p2p(slow, ReadingDaemon::relay(), 2);
  collab_test::QuicStandIn bad_p2p(bad, ReadingDaemon::relay(), 3);
  link_all(a, {{"m-ok", &ok_p2p}, {"m-slow", &slow_p2p}, {"m-bad", &bad_p2p}});
  // The 5 s the slow machine is given, shortened: it still answers far later, the others at once.
  a.start({"QZ_ANSWERING_LIMIT_MS=2000"});

  // Both asked at once, on connections of their own; each waits 2 s at most for the slow machine.
  const auto asked = std::chrono::steady_clock::now();
  auto ask = [&](std::string method, Value params) {
    return std::async(std::launch::async, [&a, method, params] {
      const int fd = qz::testing::connect_unix(a.data() / "qz.sock");
      Value request{{"id", 1}, {"method", method}, {"params", params}};
      const std::string line = qz::testing::exchange_line(fd, request.dump());
      ::close(fd);
      return Value::parse(line, nullptr, false);
    });
  };
  auto listing = ask("collab.chats", Value{{"session_id", "s-a"}});
  auto tree = ask("collab.tree", Value{{"session_id", "s-a"}});
  const Value page = listing.get();
  const Value family = tree.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 15s) << "the calls' own 20 s limit is not what ends them";

  ASSERT_TRUE(page.contains("result")) << page.dump() << a.logged();
  const Value& p = page["result"];
  std::vector<std::string> handles;
  for (const auto& row : p["chats"]) handles.push_back(row["handle"]);
  EXPECT_EQ(handles, (std::vector<std::string>{"m-ok/s-1", "m-a/s-kid"})) << "the asking chat is not a row\n"
                                                                          << p.dump();
  EXPECT_EQ(p["partial"], true);
  ASSERT_EQ(p["unreachable"].size(), 2u) << p.dump();
  EXPECT_EQ(p["unreachable"][0].dump(),
            R"({"machine":"m-slow","machine_name":"m-slow","reason":"didn't answer in time"})");
  EXPECT_EQ(p["unreachable"][1]["machine"], "m-bad");
  EXPECT_TRUE(p["unreachable"][1]["reason"].get<std::string>().starts_with("unreadable answer: ")) << p.dump();

  ASSERT_TRUE(family.contains("result")) << family.dump() << a.logged();
  std::vector<std::string> children;
  for (const auto& row : family["result"]["children"]) children.push_back(row["handle"]);
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"m-a/s-kid", "m-ok/s-k1"})) << family.dump();
  EXPECT_EQ(family["result"]["root"]["handle"], "m-a/s-a");
}

TEST(LinkedFailures, AWaitReportsALinkedMachinesChatAndItsLostContactOnce) {
  ReadingDaemon a("m-a", {{"s-a", "Asker", 5000, std::nullopt, false, {}}});
  qz::testing::TempDir sockets;
  std::mutex m;
  std::optional<Value> answer = remote_row("m-far", "s-r", "idle");
  StandInDaemon far(sockets / "far.sock", [&](const std::string& method, const Value& p) {
    if (method != "collab.read") return StandInDaemon::defaults(method, p);
    std::lock_guard l(m);
    if (!answer) return Reply::refuse(-32001, "unknown chat m-far/s-r");
    return Reply::ok(*answer);
  });
  collab_test::QuicStandIn far_p2p(far, ReadingDaemon::relay(), 4);
  link_all(a, {{"m-far", &far_p2p}});
  a.start();
  const std::string token = a.call("collab.attach", Value{{"name", "watcher"}}).value("token", "");
  ASSERT_FALSE(token.empty()) << a.logged();

  std::optional<std::string> cursor;
  auto wait = [&](std::uint64_t timeout_ms) {
    Value params{{"token", token}, {"watch", Value::array({"m-far/s-r"})}, {"timeout_ms", timeout_ms}};
    if (cursor) params["cursor"] = *cursor;
    Value got = a.call("collab.wait", params);
    if (got.contains("cursor")) cursor = got["cursor"].get<std::string>();
    std::vector<std::string> seen;
    for (const auto& e : got["events"]) seen.push_back(e.value("change", "") + " " + e["status"].value("state", ""));
    return seen;
  };
  auto set = [&](std::optional<Value> next) {
    std::lock_guard l(m);
    answer = std::move(next);
  };

  EXPECT_EQ(wait(10000), std::vector<std::string>{"snapshot idle"});
  set(remote_row("m-far", "s-r", "running"));
  EXPECT_EQ(wait(10000), std::vector<std::string>{"turn_started running"});
  set(std::nullopt);
  EXPECT_EQ(wait(10000), std::vector<std::string>{"contact_lost idle"});
  // Told once: the machine still refuses and the next wait has nothing to say.
  EXPECT_EQ(wait(200), std::vector<std::string>{});
  set(remote_row("m-far", "s-r", "idle"));
  // In contact again, the chat is idle: compared with the lost contact, its turn ended.
  EXPECT_EQ(wait(10000), std::vector<std::string>{"turn_ended idle"});
  EXPECT_GE(far.seen("collab.read").size(), 5u);
  for (const auto& r : far.seen("collab.read")) EXPECT_EQ(r.params.at("via").at("handle"), "m-a/ext-watcher");
}

}  // namespace
}  // namespace qz::collab
