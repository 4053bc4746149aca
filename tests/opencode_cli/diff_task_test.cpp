// What the real OpenCode server tells only on request: the diff of a file it rewrote (from the session's
// change list, at the end of the turn) and which sub-agent's child session runs a task call.

#include <cstdlib>

#include "opencode_cli/fixture.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

std::vector<std::string> events_of(const std::vector<std::string>& seen, const std::string& kind,
                                   const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : seen)
    if (e.find("\"" + kind + "\"") != std::string::npos && e.find("\"item_id\":\"" + id + "\"") != std::string::npos)
      out.push_back(e);
  return out;
}

std::string item_id_of(const std::string& event) {
  auto at = event.find("\"item_id\":\"");
  if (at == std::string::npos) return {};
  at += 11;
  return event.substr(at, event.find('"', at) - at);
}

TEST_F(OpencodeServerTest, ARewrittenFileGetsItsDiffFromTheSessionBeforeTheTurnEnds) {
  auto wd = dir.path() / "wd";
  ASSERT_EQ(std::system(("cd '" + wd.string() +
                         "' && git init -q && printf 'old\\n' > a.txt && git add a.txt && "
                         "git -c user.email=t@example.com -c user.name=t commit -qm init")
                            .c_str()),
            0);
  adapter = start_server();
  ASSERT_TRUE(adapter);
  // OpenCode's write tool reports no diff for a file that existed.
  model.script(
      {.tool = "write", .tool_args = R"({"filePath":")" + (wd / "a.txt").string() + R"(","content":"new\n"})"});
  model.script({.text = {"done"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  prompt(h, "rewrite a.txt");
  auto seen = log->until(runtime, "\"turn_completed\"", 60s);
  auto all = EventLog::joined(seen);
  auto started = std::find_if(seen.begin(), seen.end(), [](const std::string& e) {
    return e.find("\"item_started\"") != std::string::npos && e.find("\"file_change\"") != std::string::npos;
  });
  ASSERT_NE(started, seen.end()) << all;
  auto completions = events_of(seen, "item_completed", item_id_of(*started));
  ASSERT_FALSE(completions.empty()) << all;
  // The last word on the item, before the turn's end, carries the change; only one completion carries it.
  EXPECT_NE(completions.back().find(R"(--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-old\n+new\n)"), std::string::npos)
      << all;
  EXPECT_EQ(count_with(completions, "+new"), 1u) << all;
}

TEST_F(OpencodeServerTest, ATaskCallNamesItsSubAgentFromTheChildSession) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  model.script(
      {.tool = "task", .tool_args = R"({"description":"Look around","prompt":"look","subagent_type":"general"})"});
  model.script({.text = {"child done"}});
  model.script({.text = {"parent done"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  prompt(h, "delegate");
  auto seen = log->until(runtime, "\"turn_completed\"", 90s);
  auto all = EventLog::joined(seen);
  auto started = std::find_if(seen.begin(), seen.end(), [](const std::string& e) {
    return e.find("\"item_started\"") != std::string::npos && e.find("\"kind\":\"task\"") != std::string::npos;
  });
  ASSERT_NE(started, seen.end()) << all;
  // The call starts before its arguments are known: the label and agent come from the child session.
  EXPECT_NE(started->find("\"input\":{}"), std::string::npos) << *started;
  EXPECT_NE(started->find("\"task_label\":\"Look around\""), std::string::npos) << *started;
  EXPECT_NE(started->find("\"agent_type\":\"general\""), std::string::npos) << *started;
  // The child's own parts stay out of this chat's transcript.
  EXPECT_EQ(count_with(seen, "child done\"}"), 0u) << all;
  EXPECT_EQ(count_with(seen, R"("content":[{"type":"text","text":"parent done"}])"), 1u) << all;
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
