// A sub-agent against the real `codex app-server` (its multi-agent feature on): the chat's thread spawns
// one, waits for it, and the sub-agent's own thread runs a command and answers. The chat shows it as one
// task item whose output is the log of what the sub-agent did; its thread's turns stay out of the chat.

#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

using Svc = qz::testing::codex::ModelService;

// Requests of the sub-agent's thread: Codex names the agent making a request in its turn metadata.
bool from_reviewer(const qz::testing::StubRequest& r) {
  return r.header("x-codex-turn-metadata").find("\"agent_name\":\"/root/reviewer\"") != std::string::npos;
}

TEST_F(CodexCli, ASubAgentIsOneTaskItemLoggingWhatItsThreadDid) {
  service.configure(codex_home(), "gpt-5.5", {"multi_agent_v2"});
  json::Value spawn = {{"task_name", "reviewer"}, {"message", "Look around"}, {"fork_turns", "none"}};
  service.then(Svc::stream({Svc::call("spawn_agent", spawn, "call_spawn", "collaboration")}));
  service.then(Svc::stream({Svc::call("wait_agent", {{"timeout_ms", 60000}}, "call_wait", "collaboration")}));
  service.then(Svc::text("the reviewer is done"));
  service.when(from_reviewer, Svc::stream({Svc::call("exec_command", {{"cmd", "echo child-ran"}}, "call_child")}));
  service.when(from_reviewer, Svc::text("Nothing to fix.\nAll clear."));

  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("get a review")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  auto seen = events.until(runtime, "the reviewer is done");
  auto rest = events.until(runtime, "turn_completed");
  seen.insert(seen.end(), rest.begin(), rest.end());
  const std::string all = EventLog::joined(seen);
  if (sandbox_unavailable(service.turns())) {
    stop(h);
    GTEST_SKIP() << "Codex's command sandbox (bubblewrap) cannot start on this machine";
  }

  // One item for the sub-agent, named after its task, opened in the chat's turn and completed once.
  auto at = all.find("\"item_id\":\"subagent-");
  ASSERT_NE(at, std::string::npos) << all;
  const std::string item = all.substr(at + 11, all.find('"', at + 11) - at - 11);
  EXPECT_GE(
      count_with(seen, "{\"type\":\"item_started\",\"item_id\":\"" + item + "\",\"turn\":\"" + turn.value() + "\""), 1u)
      << all;
  EXPECT_EQ(count_with(seen, "{\"type\":\"item_started\",\"item_id\":\"" + item + "\",\"turn\":\"\""), 0u) << all;
  EXPECT_NE(all.find("\"name\":\"reviewer\",\"input\":{\"description\":\"reviewer\"}"), std::string::npos) << all;
  const std::string completed = "{\"type\":\"item_completed\",\"item_id\":\"" + item + "\"";
  ASSERT_EQ(count_with(seen, completed), 1u) << all;
  // Its log: the command, then the whole answer, entries apart by an empty line.
  // (Codex runs the command through the user's shell, so only its end is fixed.)
  const std::string log = "echo child-ran'`\\n\\nNothing to fix.\\nAll clear.\\n\",\"kind\":\"task\"";
  for (const auto& e : seen)
    if (e.starts_with(completed)) {
      EXPECT_NE(e.find("\"output\":\"`$ "), std::string::npos) << e;
      EXPECT_NE(e.find(log), std::string::npos) << e;
    }
  EXPECT_EQ(count_with(seen, "{\"type\":\"item_delta\",\"item_id\":\"" + item + "\",\"delta\":{\"type\":\"output\""),
            2u)
      << all;
  // The sub-agent's thread has turns and items of its own; none of them is the chat's.
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 1u) << all;
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_completed\""), 1u) << all;
  EXPECT_EQ(count_with(seen, "child-ran\\n\"}"), 0u) << "the sub-agent's command output stays in its thread\n" << all;
  EXPECT_EQ(count_with(seen, "\"type\":\"command_exec\""), 0u) << all;
  EXPECT_EQ(service.turns().size(), 5u);
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
