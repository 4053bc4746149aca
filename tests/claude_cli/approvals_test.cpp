// The real Claude Code CLI's permission requests, questions and withdrawals through the adapter, each
// tool answered allow, deny and allow-for-session, against the stand-in model service.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "claude_cli/cli_fixture.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using qz::testing::ModelReply;
using testing::count_with;
namespace ap = protocol::approvals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Approvals : public CliChat {
 protected:
  // Prompts and waits for the approval the scripted tool call asks for; with `follow_up`, the model
  // answers the tool's result with a text.
  std::vector<std::string> until_approval(ClaudeAdapter& a, const std::shared_ptr<Handle>& h, EventLog& events,
                                          ModelReply call, bool follow_up = true) {
    model.push(std::move(call));
    if (follow_up) model.push(ModelReply::text("tool step finished"));
    prompt(a, h, "use the tool");
    return events.until(runtime, "\"type\":\"approval_requested\"", 60s);
  }
};

struct ToolCase {
  const char* name;
  const char* tool;
  std::string input_json;  // "%WD%" stands for the chat's folder
  const char* decision;    // "allow", "session", "deny"
  // What the finished item holds, and the file and its text after the turn ("" for no file).
  std::vector<std::string> completed;
  const char* file;
  const char* file_text;
};

std::string with_wd(std::string s, const std::string& wd) {
  for (auto at = s.find("%WD%"); at != std::string::npos; at = s.find("%WD%")) s.replace(at, 4, wd);
  return s;
}

TEST_F(Approvals, EachToolAnsweredAllowDenyOrForTheSession) {
  const std::vector<ToolCase> cases = {
      {"bash allowed", "Bash", R"({"command":"echo hi > out.txt && echo ran","description":"write"})", "allow",
       {R"("type":"command_exec","command":"echo hi > out.txt && echo ran")", R"("output":"ran","exit":0})"},
       "out.txt", "hi\n"},
      {"bash denied", "Bash", R"({"command":"echo hi > out.txt","description":"write"})", "deny",
       {R"("type":"command_exec")", R"("output":"not this one","exit":1})"}, "out.txt", ""},
      {"bash for the session", "Bash", R"({"command":"echo hi > out.txt","description":"write"})", "session",
       {R"("type":"command_exec")", R"("exit":0})"}, "out.txt", "hi\n"},
      // An edit keeps the diff placed in the file, with relative headers.
      {"edit allowed", "Edit", R"({"file_path":"%WD%/f.txt","old_string":"b","new_string":"B"})", "allow",
       {R"("type":"file_change")", "@@ -1,3 +1,3 @@\\n a\\n-b\\n+B\\n c\\n", R"("applied":true)", "--- a/"},
       "f.txt", "a\nB\nc\n"},
      {"edit denied", "Edit", R"({"file_path":"%WD%/f.txt","old_string":"b","new_string":"B"})", "deny",
       {"@@ -1,3 +1,3 @@", R"("applied":false)"}, "f.txt", "a\nb\nc\n"},
      {"edit for the session", "Edit", R"({"file_path":"%WD%/f.txt","old_string":"b","new_string":"B"})", "session",
       {"@@ -1,3 +1,3 @@", R"("applied":true)"}, "f.txt", "a\nB\nc\n"},
      // A write over a file shows the lines it removed.
      {"write allowed", "Write", R"({"file_path":"%WD%/f.txt","content":"x\ny\n"})", "allow",
       {"@@ -1,3 +1,2 @@\\n-a\\n-b\\n-c\\n+x\\n+y\\n", R"("applied":true)"}, "f.txt", "x\ny\n"},
      {"write denied", "Write", R"({"file_path":"%WD%/f.txt","content":"x\ny\n"})", "deny",
       {"-a\\n-b\\n-c\\n+x\\n+y\\n", R"("applied":false)"}, "f.txt", "a\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(wd() / "out.txt");
    std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    auto input = json::parse(with_wd(c.input_json, wd().string()));
    ASSERT_TRUE(input.ok());
    auto seen = until_approval(a, h, *events, ModelReply::tool("toolu_1", c.tool, input.value()));
    ASSERT_FALSE(seen.empty());
    ASSERT_NE(seen.back().find("approval_requested"), std::string::npos);
    ap::ApprovalDecision d = ap::Deny{"not this one"};
    if (std::string(c.decision) == "allow") d = ap::Allow{ap::OnceScope{}, std::nullopt};
    if (std::string(c.decision) == "session") d = ap::Allow{ap::SessionScope{}, std::nullopt};
    auto answered = rt::block_on(runtime, a.respond(h, approval_id(seen), d));
    ASSERT_TRUE(answered.ok()) << answered.error().to_string();
    auto rest = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
    // What the turn's end reports comes with it.
    auto tail = events->drain(runtime);
    auto all = seen;
    all.insert(all.end(), rest.begin(), rest.end());
    all.insert(all.end(), tail.begin(), tail.end());
    std::string completed;
    for (const auto& e : all)
      if (e.find("\"type\":\"item_completed\"") != std::string::npos && e.find(c.tool == std::string("Bash") ? "command_exec" : "file_change") != std::string::npos)
        completed = e;
    for (const auto& part : c.completed) EXPECT_NE(completed.find(part), std::string::npos) << part << "\n" << completed;
    EXPECT_EQ(completed.find("a//"), std::string::npos) << completed;
    // The user's own answer is no denial of the CLI's.
    EXPECT_EQ(count_with(all, "auto-denied"), 0u) << EventLog::joined(all);
    EXPECT_EQ(count_with(all, "tool step finished"), 2u) << EventLog::joined(all);
    if (std::string(c.file_text).empty())
      EXPECT_FALSE(std::filesystem::exists(wd() / c.file));
    else
      EXPECT_EQ(read_file(wd() / c.file), c.file_text);
    stop(a, h);
  }
}

// Withdrawn requests: a cancel-turn answer and an interrupt while the request waits end the turn as
// interrupted, with no denial notice, and the chat takes the next prompt.
TEST_F(Approvals, ACancelledOrInterruptedRequestEndsTheTurnInterrupted) {
  for (const bool by_interrupt : {false, true}) {
    SCOPED_TRACE(by_interrupt ? "interrupt" : "cancel turn");
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    auto input = json::parse(R"({"command":"echo hi > out.txt","description":"write"})");
    auto seen = until_approval(a, h, *events, ModelReply::tool("toolu_1", "Bash", input.value()), false);
    ASSERT_FALSE(seen.empty());
    std::string turn;
    for (const auto& e : seen)
      if (e.find("turn_started") != std::string::npos) turn = e.substr(e.find("\"turn\":\"") + 8, 38);
    if (by_interrupt)
      ASSERT_TRUE(rt::block_on(runtime, a.interrupt(h, false)).ok());
    else
      ASSERT_TRUE(rt::block_on(runtime, a.respond(h, approval_id(seen), ap::CancelTurn{})).ok());
    auto rest = events->until(runtime, "\"type\":\"turn_", 60s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "{\"type\":\"turn_failed\",\"turn\":\"" + turn + "\",\"error\":\"interrupted\"}")
        << EventLog::joined(rest);
    auto tail = events->drain(runtime, 1000ms);
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_EQ(count_with(rest, "auto-denied"), 0u) << EventLog::joined(rest);
    // The command's item is closed, and the approval is settled either way.
    EXPECT_EQ(count_with(rest, "\"type\":\"item_completed\""), 1u) << EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, "\"type\":\"command_exec\""), 1u) << EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, "\"type\":\"approval_resolved\""), 1u) << EventLog::joined(rest);
    EXPECT_FALSE(std::filesystem::exists(wd() / "out.txt"));
    model.push(ModelReply::text("still here"));
    prompt(a, h, "and now?");
    auto after = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
    EXPECT_EQ(count_with(after, "\"text\":\"still here\"}]}}"), 1u) << EventLog::joined(after);
    stop(a, h);
  }
}

TEST_F(Approvals, AQuestionIsAskedAndItsAnswerReachesTheModel) {
  ClaudeAdapter a(opts);
  auto [h, events] = open_chat(a);
  ASSERT_TRUE(h);
  auto input = json::parse(
      R"({"questions":[{"question":"Which color?","header":"Color","options":[{"label":"Red","description":"warm"},)"
      R"({"label":"Blue","description":"cool"}],"multiSelect":false}]})");
  auto seen = until_approval(a, h, *events, ModelReply::tool("toolu_q", "AskUserQuestion", input.value()));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find(R"("kind":"questions","title":"Color")"), std::string::npos) << seen.back();
  auto answers = json::parse(R"({"answers":{"Which color?":{"selected":["Blue"]}}})");
  ASSERT_TRUE(rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::OnceScope{}, answers.value()})).ok());
  auto rest = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
  auto tail = events->drain(runtime);
  rest.insert(rest.end(), tail.begin(), tail.end());
  EXPECT_EQ(count_with(rest, "auto-denied"), 0u) << EventLog::joined(rest);
  // The model's next request carries the answer as the tool's result.
  auto requests = model.agent_requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string last = json::dump(requests[1]["messages"]);
  EXPECT_NE(last.find("tool_result"), std::string::npos);
  EXPECT_NE(last.find("Blue"), std::string::npos) << last.substr(last.size() > 2000 ? last.size() - 2000 : 0);
  stop(a, h);
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
