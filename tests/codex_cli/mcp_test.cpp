// An MCP server handed to the real `codex app-server` with the chat (a one-tool server made with the MCP
// SDK, its SDK path passed in the server's environment): Codex asks before the model's call of its tool
// runs, and the call becomes an MCP tool item with its result or its refusal.

#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

namespace ap = protocol::approvals;
using Svc = qz::testing::codex::ModelService;

struct McpCase {
  const char* name;
  ap::ApprovalDecision decision;
  const char* summary;
  const char* output;  // the item's output once the call ends; nullptr when the turn is cancelled
};

class CodexMcp : public CodexCli, public ::testing::WithParamInterface<McpCase> {
 protected:
  void SetUp() override {
    CodexCli::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(QZ_MCP_SDK)) GTEST_SKIP() << "the MCP SDK is not installed at " << QZ_MCP_SDK;
  }
  SessionSpec with_probe() const {
    SessionSpec s = spec();
    s.mcp_servers.push_back(McpServerSpec{"probe", "node", {QZ_CODEX_MCP_SERVER}, {{"QZ_MCP_SDK", QZ_MCP_SDK}}});
    return s;
  }
};

TEST_P(CodexMcp, AToolCallIsAskedForAndEndsAsDecided) {
  const auto& c = GetParam();
  const bool cancelled = std::holds_alternative<ap::CancelTurn>(c.decision);
  // Codex keeps MCP tools out of the model's first tool list: the model finds them with a tool search.
  json::Value search = {{"type", "tool_search_call"}, {"id", "ts_1"},          {"call_id", "ts_1"},
                        {"status", "completed"},      {"execution", "client"}, {"arguments", {{"query", "echo text"}}}};
  service.then(Svc::stream({search}));
  service.then(Svc::stream({Svc::call("echo", {{"text", "two"}}, "call_echo", "mcp__probe")}));
  qz::testing::StubGate gate;  // holds the cancelled turn's next request until the turn has failed
  service.then(cancelled ? Svc::stream({Svc::message("after")}, {}, [&] { gate.wait(); }) : Svc::text("after"));
  auto h = start(with_probe());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  // The thread's MCP servers start in the background; the model's tool search finds only those that are up.
  json::Value status = {{"threadId", *codex.harness_session_id(*h)}, {"serverName", "probe"}};
  ASSERT_TRUE(qz::testing::eventually(
      [&] {
        auto listed = request(h, "mcpServerStatus/list", status);
        return listed.ok() && listed.value().dump().find("\"echo\"") != std::string::npos;
      },
      60s));
  auto turn = run(codex.prompt(h, {text_block("echo two")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  auto seen = events.until(runtime, "approval_requested", 60s);
  const std::string asked = seen.back();
  EXPECT_NE(asked.find("\"subject\":{\"type\":\"tool\",\"name\":\"mcp__probe__echo\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"turn\":\"" + turn.value() + "\""), std::string::npos) << asked;
  EXPECT_EQ(
      count_with(
          seen,
          "{\"type\":\"item_started\",\"item_id\":\"call_echo\",\"turn\":\"" + turn.value() +
              "\",\"payload\":{\"type\":\"tool_call\",\"name\":\"mcp__probe__echo\",\"input\":{\"text\":\"two\"}"),
      1u)
      << EventLog::joined(seen);
  const std::string approval = approval_id(asked);
  auto answered = run(codex.respond(h, approval, c.decision));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  auto rest = events.until(runtime, cancelled ? "turn_failed" : "turn_completed");
  EXPECT_EQ(count_with(rest, "{\"type\":\"approval_resolved\",\"approval_id\":\"" + approval +
                                 "\",\"decision_summary\":\"" + c.summary + "\"}"),
            1u)
      << EventLog::joined(rest);
  if (cancelled) {
    EXPECT_NE(rest.back().find("\"turn\":\"" + turn.value() + "\",\"error\":\"interrupted\""), std::string::npos)
        << rest.back();
  } else {
    std::string done;
    for (const auto& e : rest)
      if (e.starts_with("{\"type\":\"item_completed\",\"item_id\":\"call_echo\"")) done = e;
    EXPECT_NE(done.find("\"kind\":\"mcp\""), std::string::npos) << EventLog::joined(rest);
    EXPECT_NE(done.find(c.output), std::string::npos) << done;
  }
  gate.open();
  stop(h);
}

INSTANTIATE_TEST_SUITE_P(Decisions, CodexMcp,
                         ::testing::Values(McpCase{"allow", ap::Allow{ap::OnceScope{}, {}}, "allow-once", "echo: two"},
                                           McpCase{"deny", ap::Deny{}, "deny",
                                                   "\"output\":\"user rejected MCP tool call\""},
                                           McpCase{"cancel_turn", ap::CancelTurn{}, "cancel-turn", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
