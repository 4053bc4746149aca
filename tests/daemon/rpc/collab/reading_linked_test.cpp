// Reading chats across two real `qz serve` daemons linked through their local sockets: a read forwarded
// with `via` and judged by the other daemon's rules, a grant made there by `collab.transcript`, the
// listings' rows of both machines, and a stopped daemon reported in `unreachable` instead of failing.

#include <gtest/gtest.h>

#include "daemon/rpc/collab/collab_daemon.hpp"

namespace qz::rpc::collab::testing {
namespace {

using qz::collab::testing::agent;
using qz::collab::testing::text;

const std::string kTokenForA = "2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f2";
const std::string kTokenForB = "3f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f3";

std::vector<std::string> handles(const Value& page) {
  std::vector<std::string> out;
  for (const auto& row : page["chats"]) out.push_back(row["handle"].get<std::string>());
  return out;
}

TEST(ReadingLinked, AChatReadsAndListsAChatOfTheOtherMachineWithinItsRules) {
  ReadingDaemon a("m-a",
                  {{"s-a", "Asker", 5000, std::nullopt, false, {}}, {"s-a2", "Second", 100, std::nullopt, false, {}}});
  ReadingDaemon b("m-b", {{"s-b", "Shared", 4000, std::nullopt, false, {agent({text("the answer is 42")})}},
                          {"s-hidden", "Hidden", 3000, std::nullopt, false, {}}});
  a.link_to(b, "B", kTokenForA);
  b.admit("m-a", "A", kTokenForA);
  b.link_to(a, "A", kTokenForB);
  a.admit("m-b", "B", kTokenForB);
  a.start();
  b.start();

  // Nothing relates s-a to B's chats until the user attaches one of them to s-a.
  EXPECT_EQ(failure(a.call("collab.read", {{"session_id", "s-a"}, {"handle", "m-b/s-b"}})),
            "-32034 not permitted to read m-b/s-b");
  auto attached = b.call("collab.transcript", {{"session_id", "s-b"}, {"reader", "m-a/s-a"}});
  ASSERT_EQ(attached.value("handle", ""), "m-b/s-b") << attached.dump();

  auto read = a.call(
      "collab.read",
      {{"session_id", "s-a"}, {"handle", "m-b/s-b"}, {"transcript", true}, {"view", "messages"}, {"limit", 500}});
  ASSERT_EQ(read.value("handle", ""), "m-b/s-b") << read.dump();
  EXPECT_EQ(read["machine"], "m-b");
  EXPECT_EQ(read["ops"], (Value{{"read", true}, {"message", false}, {"control", false}}));
  EXPECT_NE(read["transcript"].get<std::string>().find("the answer is 42"), std::string::npos) << read.dump();
  ASSERT_EQ(read["messages"]["items"].size(), 1u);
  // The other machine judges the cursor; an unknown chat there is its refusal, passed on.
  EXPECT_EQ(failure(a.call("collab.read",
                           {{"session_id", "s-a"}, {"handle", "m-b/s-b"}, {"view", "messages"}, {"cursor", "x1.a"}})),
            "-32602 `cursor` isn't one this read returned");
  EXPECT_EQ(failure(a.call("collab.read", {{"session_id", "s-a"}, {"handle", "m-b/s-gone"}})),
            "-32001 unknown chat m-b/s-gone");
  EXPECT_EQ(failure(a.call("collab.read", {{"session_id", "s-a"}, {"handle", "m-b/s-hidden"}})),
            "-32034 not permitted to read m-b/s-hidden");

  // The listing merges both machines' readable rows by activity; the other machine's rows page on.
  auto page = a.call("collab.chats", {{"session_id", "s-a"}, {"limit", 1}});
  EXPECT_EQ(handles(page), std::vector<std::string>{"m-b/s-b"}) << page.dump();
  ASSERT_TRUE(page["next_cursor"].is_string()) << page.dump();
  auto next = a.call("collab.chats", {{"session_id", "s-a"}, {"limit", 1}, {"cursor", page["next_cursor"]}});
  EXPECT_EQ(handles(next), std::vector<std::string>{"m-a/s-a2"}) << next.dump();
  EXPECT_TRUE(next["next_cursor"].is_null()) << next.dump();
  EXPECT_EQ(handles(a.call("collab.chats", {{"session_id", "s-a"}, {"machine", "B"}})),
            std::vector<std::string>{"m-b/s-b"});
  auto agents = a.call("collab.agents", Value::object());
  EXPECT_EQ(agents["unreachable"], Value::array()) << agents.dump();

  // A stopped machine: its rows are missing and said so; a read of its chat fails with the call's text.
  b.stop();
  auto partial = a.call("collab.chats", {{"session_id", "s-a"}});
  EXPECT_EQ(handles(partial), std::vector<std::string>{"m-a/s-a2"});
  EXPECT_EQ(partial["partial"], true);
  ASSERT_EQ(partial["unreachable"].size(), 1u) << partial.dump();
  EXPECT_EQ(partial["unreachable"][0]["machine"], "m-b");
  EXPECT_EQ(partial["unreachable"][0]["machine_name"], "B");
  EXPECT_TRUE(partial["unreachable"][0]["reason"].get<std::string>().starts_with("B (collab.chats): "))
      << partial.dump();
  auto no_agents = a.call("collab.agents", Value::object());
  ASSERT_EQ(no_agents["unreachable"].size(), 1u) << no_agents.dump();
  EXPECT_TRUE(a.call("collab.chats", {{"session_id", "s-a"}, {"local_only", true}})["unreachable"].empty());
  const std::string failed = failure(a.call("collab.read", {{"session_id", "s-a"}, {"handle", "m-b/s-b"}}));
  EXPECT_TRUE(failed.starts_with("-32000 B (collab.read): ")) << failed;

  const std::string logged = a.logged();
  EXPECT_EQ(logged.find(kTokenForA), std::string::npos);
  EXPECT_EQ(logged.find(kTokenForB), std::string::npos);
  a.stop();
}

}  // namespace
}  // namespace qz::rpc::collab::testing
