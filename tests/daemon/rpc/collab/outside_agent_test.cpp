// An agent the daemon did not start, through `qz mcp --as`: the server attaches it to a real `qz serve`
// as an outside participant and its tool calls act under the token that attach gave it.

#include <gtest/gtest.h>

#include "daemon/mcp/mcp_process.hpp"
#include "daemon/rpc/collab/collab_daemon.hpp"

namespace qz::rpc::collab::testing {
namespace {

using qz::collab::testing::agent;
using qz::collab::testing::text;

TEST(OutsideAgent, QzMcpAttachesAndCallsToolsAsTheParticipant) {
  ReadingDaemon daemon("m-o", {{"s-one", "One", 1000, std::nullopt, false, {agent({text("done")})}}});
  daemon.start();
  mcp::testing::McpProcess p({"mcp", "--as", "scout", "--title", "Scout", "--data-dir", daemon.data().string()},
                             {{"QUILLORY_SOCKET", std::nullopt}, {"QUILLORY_SESSION_TOKEN", std::nullopt}});
  p.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  ASSERT_TRUE(p.answer(1)) << p.err();
  p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  p.call(2, "read", {{"handle", "ext-scout"}});
  auto [self, self_failed] = p.tool_text(2);
  ASSERT_FALSE(self_failed) << self;
  auto status = Value::parse(self);
  EXPECT_EQ(status["handle"], "m-o/ext-scout");
  EXPECT_EQ(status["title"], "Scout");
  EXPECT_EQ(status["participant"], "external");

  // The participant is held to the rules: nothing relates it to the chat.
  p.call(3, "read", {{"handle", "s-one"}});
  EXPECT_EQ(p.tool_text(3), (std::pair<std::string, bool>{"not permitted to read m-o/s-one", true}));
  EXPECT_EQ(p.finish(), 0) << p.err();
  // The same user's own view: the participant is listed as a row.
  auto page = daemon.call("collab.chats", {{"session_id", "s-one"}});
  ASSERT_EQ(page["chats"].size(), 1u) << page.dump();
  EXPECT_EQ(page["chats"][0]["handle"], "m-o/ext-scout");
  daemon.stop();
}

}  // namespace
}  // namespace qz::rpc::collab::testing
