// The real Claude Code CLI loads `qz mcp` from the configuration the adapter writes, lists its collaboration
// tools and calls one in a turn: the request reaches the daemon's socket (a scripted stand-in here) with the
// chat's token, which travels only in the environment.

#include <gtest/gtest.h>

#include <fstream>

#include "claude_cli/cli_fixture.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using qz::mcp::testing::Reply;
using qz::mcp::testing::StandInDaemon;
using qz::testing::ModelBlock;
using qz::testing::ModelReply;
using testing::count_with;

using CollabTools = CliChat;

TEST_F(CollabTools, AnAgentSendsThroughQzMcp) {
  StandInDaemon daemon(dir / "qz.sock", [](const std::string& m, const json::Value& params) {
    if (m == "collab.send") return Reply::ok(json::parse(R"({"message_id":"m-7","state":"queued"})").value());
    return StandInDaemon::defaults(m, params);
  });
  ModelReply call;
  call.blocks = {ModelBlock::tool("toolu_1", "mcp__quillory__send",
                                  json::Value::object({{"to", "parent"}, {"text", "the tests pass"}}))};
  model.push(call);
  model.push(ModelReply::text("sent"));

  ClaudeAdapter a(opts);
  SessionSpec s = spec();
  McpServerSpec collab;
  collab.name = std::string(session_spec::kCollabServerName);
  collab.command = QZ_EXECUTABLE;
  collab.args = {"mcp"};
  collab.env = {{"QUILLORY_SESSION_TOKEN", "chat-secret-token"}, {"QUILLORY_SOCKET", (dir / "qz.sock").string()}};
  s.mcp_servers.push_back(collab);
  auto h = start(a, std::move(s));
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  events.drain(runtime);
  prompt(a, h, "tell your parent");
  auto seen = events.until(runtime, "\"type\":\"approval_requested\"", 90s);
  ASSERT_FALSE(seen.empty());
  ASSERT_NE(seen.back().find("mcp__quillory__send"), std::string::npos) << EventLog::joined(seen);
  ASSERT_TRUE(
      rt::block_on(runtime, a.respond(h, approval_id(seen),
                                      protocol::approvals::Allow{protocol::approvals::OnceScope{}, std::nullopt}))
          .ok());
  auto rest = events.until(runtime, "\"type\":\"turn_completed\"", 90s);
  ASSERT_FALSE(rest.empty()) << EventLog::joined(seen);

  auto sends = daemon.seen("collab.send");
  ASSERT_EQ(sends.size(), 1u) << EventLog::joined(rest);
  EXPECT_EQ(sends[0].params.at("to"), "parent");
  EXPECT_EQ(sends[0].params.at("text"), "the tests pass");
  EXPECT_EQ(sends[0].params.at("token"), "chat-secret-token");
  EXPECT_EQ(daemon.seen("collab.whoami").size(), 1u);
  // The CLI handed the tool's answer back to the model.
  auto requests = model.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(json::dump(requests[1]).find("m-7"), std::string::npos);
  // The token is in no argument of the CLI's command line (its MCP configuration is a file).
  for (const auto& line : seen) EXPECT_EQ(line.find("chat-secret-token"), std::string::npos);
  stop(a, h);
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
