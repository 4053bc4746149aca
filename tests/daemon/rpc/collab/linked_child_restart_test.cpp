// A chat started on one machine by a chat of another machine keeps messaging and reading its parent after
// the parent's daemon restarts (without global access): the parent's machine finds it again in the child's
// machine's list of children. A chat that is not a child there stays refused, a sibling included.

#include <gtest/gtest.h>

#include "daemon/rpc/collab/collab_daemon.hpp"
#include "support/rt_fixture.hpp"

namespace qz::rpc::collab::testing {
namespace {

using protocol::session::ParentRef;

const std::string kChildSideToken = "4f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f4";
const std::string kParentSideToken = "5f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5";

class LinkedChildRestartTest : public ::testing::Test {
 protected:
  LinkedChildRestartTest()
      : a("m-a", {{"s-c", "Child", 3000, ParentRef{"m-b", "B", "s-z", "claude", "Parent"}, false, {}},
                  {"s-sib", "Sibling", 2000, ParentRef{"m-b", "B", "s-root", "claude", "Root"}, false, {}},
                  {"s-other", "Other", 1000, std::nullopt, false, {}}}),
        b("m-b", {{"s-root", "Root", 1000, std::nullopt, false, {}},
                  {"s-z", "Parent", 2000, ParentRef{"m-b", "B", "s-root", "claude", "Root"}, false, {}}}) {
    a.link_to(b, "B", kChildSideToken);
    b.admit("m-a", "A", kChildSideToken);
    b.link_to(a, "A", kParentSideToken);
    a.admit("m-b", "B", kParentSideToken);
  }

  void start() {
    a.start();
    b.start();
    // The parent takes nothing for now, so what reaches it stays queued there.
    ASSERT_EQ(b.call("collab.set_reception", {{"session_id", "s-z"}, {"paused", true}}), Value::object());
  }

  // B's daemon stopped and started again; A's link to it answers again before this returns.
  void restart_b() {
    b.stop();
    b.start();
    ASSERT_TRUE(rt::testing::eventually([&] {
      return a.call("collab.agents", Value::object())["unreachable"].empty();
    })) << a.logged();
  }

  Value send(const std::string& from, const std::string& to, const std::string& text) {
    return a.call("collab.send", {{"session_id", from}, {"to", to}, {"text", text}});
  }

  ReadingDaemon a, b;
};

TEST_F(LinkedChildRestartTest, AChildOnAnotherMachineMessagesAndReadsItsParentAfterTheParentsRestart) {
  start();
  // Before the restart, the parent's machine lists it for the child, and the child's message reaches it.
  auto rows = a.call("collab.chats", {{"session_id", "s-c"}, {"machine", "B"}});
  ASSERT_TRUE(rows.contains("chats")) << rows.dump();
  Value parent_row;
  for (const auto& row : rows["chats"])
    if (row["handle"] == "m-b/s-z") parent_row = row;
  EXPECT_EQ(parent_row["ops"], (Value{{"read", true}, {"message", true}, {"control", false}})) << rows.dump();
  auto first = send("s-c", "parent", "before the restart");
  EXPECT_EQ(first["state"], "queued") << first.dump() << b.logged();

  // After it, the parent's machine remembers nothing of the child; it asks A again.
  restart_b();
  auto second = send("s-c", "parent", "after the restart");
  EXPECT_EQ(second["to"], "m-b/s-z") << second.dump();
  EXPECT_EQ(second["state"], "queued") << second.dump() << b.logged();
  EXPECT_EQ(second["waiting"], "paused") << second.dump();
  EXPECT_TRUE(second["reason"].is_null()) << second.dump();

  restart_b();
  auto read = a.call("collab.read", {{"session_id", "s-c"}, {"handle", "m-b/s-z"}});
  EXPECT_EQ(read.value("handle", ""), "m-b/s-z") << read.dump();
  EXPECT_EQ(read["ops"], (Value{{"read", true}, {"message", true}, {"control", false}})) << read.dump();
  a.stop();
  b.stop();
}

TEST_F(LinkedChildRestartTest, AChatThatIsNoChildThereIsStillRefused) {
  start();
  restart_b();
  // The sibling is related only through the common parent, which the gate does not ask the caller's
  // machine about; the other chat is not related at all.
  for (const std::string from : {"s-other", "s-sib"}) {
    SCOPED_TRACE(from);
    auto sent = send(from, "m-b/s-z", "let me in");
    EXPECT_EQ(sent["state"], "failed") << sent.dump();
    EXPECT_EQ(sent["reason"], "refused by the other machine: not permitted to message m-b/s-z") << sent.dump();
    EXPECT_EQ(failure(a.call("collab.read", {{"session_id", from}, {"handle", "m-b/s-z"}})),
              "-32034 not permitted to read m-b/s-z");
  }
  // The child itself still gets through.
  EXPECT_EQ(send("s-c", "parent", "still here")["state"], "queued");
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace qz::rpc::collab::testing
