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
  std::string input_json;  // "%WD%" stands for the chat's folder, "%TOP%" for the folder above it
  const char* decision;    // "allow", "session", "deny"
  // What the finished item holds, and the file and its text after the turn ("" for no file).
  std::vector<std::string> completed;
  const char* file;
  const char* file_text;
  // A "for the session" answer the CLI offers no session-wide mode for is a one-time allow, said so.
  bool falls_back = false;
};

std::string with_dirs(std::string s, const std::filesystem::path& wd) {
  for (auto at = s.find("%WD%"); at != std::string::npos; at = s.find("%WD%")) s.replace(at, 4, wd.string());
  for (auto at = s.find("%TOP%"); at != std::string::npos; at = s.find("%TOP%"))
    s.replace(at, 5, wd.parent_path().string());
  return s;
}

// The finished item of the scripted tool call: a shell command, a file change or any other tool.
std::string item_kind(std::string_view tool) {
  if (tool == "Bash") return "\"type\":\"command_exec\"";
  if (tool == "Edit" || tool == "Write") return "\"type\":\"file_change\"";
  return "\"type\":\"tool_call\"";
}

TEST_F(Approvals, EachToolAnsweredAllowDenyOrForTheSession) {
  // clang-format off
  const std::vector<ToolCase> cases = {
      {"bash allowed", "Bash", R"({"command":"echo hi > out.txt && echo ran","description":"write"})", "allow",
       {R"("type":"command_exec","command":"echo hi > out.txt && echo ran")", R"("output":"ran","exit":0})"},
       "out.txt", "hi\n"},
      {"bash denied", "Bash", R"({"command":"echo hi > out.txt","description":"write"})", "deny",
       {R"("type":"command_exec")", R"("output":"not this one","exit":1})"}, "out.txt", ""},
      {"bash for the session", "Bash", R"({"command":"echo hi > out.txt","description":"write"})", "session",
       {R"("type":"command_exec")", R"("exit":0})"}, "out.txt", "hi\n", true},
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
      {"write for the session", "Write", R"({"file_path":"%WD%/f.txt","content":"x\ny\n"})", "session",
       {"@@ -1,3 +1,2 @@", R"("applied":true)"}, "f.txt", "x\ny\n"},
      // Any other tool: reading a file outside the chat's folder asks.
      {"read outside allowed", "Read", R"({"file_path":"%TOP%/outside.txt"})", "allow",
       {R"("name":"Read")", "secret outside"}, "f.txt", "a\nb\nc\n"},
      {"read outside denied", "Read", R"({"file_path":"%TOP%/outside.txt"})", "deny",
       {R"("name":"Read")", R"("output":"not this one")", R"("failed":true)"}, "f.txt", "a\nb\nc\n"},
      {"read outside for the session", "Read", R"({"file_path":"%TOP%/outside.txt"})", "session",
       {R"("name":"Read")", "secret outside"}, "f.txt", "a\nb\nc\n", true},
  };
  // clang-format on
  std::ofstream(wd().parent_path() / "outside.txt") << "secret outside\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(wd() / "out.txt");
    std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    auto input = json::parse(with_dirs(c.input_json, wd()));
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
      if (e.find("\"type\":\"item_completed\"") != std::string::npos && e.find(item_kind(c.tool)) != std::string::npos)
        completed = e;
    for (const auto& part : c.completed)
      EXPECT_NE(completed.find(part), std::string::npos) << part << "\n" << completed;
    EXPECT_EQ(completed.find("a//"), std::string::npos) << completed;
    // The user's own answer is no denial of the CLI's.
    EXPECT_EQ(count_with(all, "auto-denied"), 0u) << EventLog::joined(all);
    EXPECT_EQ(count_with(all, "fell back to a one-time allow"), c.falls_back ? 1u : 0u) << EventLog::joined(all);
    EXPECT_EQ(count_with(all, "tool step finished"), 2u) << EventLog::joined(all);
    if (std::string(c.file_text).empty()) EXPECT_FALSE(std::filesystem::exists(wd() / c.file));
    else EXPECT_EQ(read_file(wd() / c.file), c.file_text);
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
    // The CLI may ask the model again before the interrupt after a cancel-turn answer reaches it: that
    // request is held (the interrupt ends it), as a real model takes its time.
    auto asked_again = std::make_shared<qz::testing::StubGate>();
    if (!by_interrupt) {
      ModelReply late = ModelReply::text("too late");
      late.when = "turn cancelled";
      late.held = asked_again;
      model.push(std::move(late));
    }
    auto seen = until_approval(a, h, *events, ModelReply::tool("toolu_1", "Bash", input.value()), false);
    ASSERT_FALSE(seen.empty());
    std::string turn;
    for (const auto& e : seen)
      if (e.find("turn_started") != std::string::npos) turn = e.substr(e.find("\"turn\":\"") + 8, 38);
    if (by_interrupt) ASSERT_TRUE(rt::block_on(runtime, a.interrupt(h, false)).ok());
    else ASSERT_TRUE(rt::block_on(runtime, a.respond(h, approval_id(seen), ap::CancelTurn{})).ok());
    auto rest = events->until(runtime, "\"type\":\"turn_", 60s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "{\"type\":\"turn_failed\",\"turn\":\"" + turn + "\",\"error\":\"interrupted\"}")
        << EventLog::joined(rest);
    auto tail = events->drain(runtime, 1000ms);
    rest.insert(rest.end(), tail.begin(), tail.end());
    asked_again->open();
    EXPECT_EQ(count_with(rest, "too late"), 0u) << EventLog::joined(rest);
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

// A question or a plan put to the user, answered or declined: what the user said reaches the model as the
// tool's result.
TEST_F(Approvals, AQuestionOrAPlanIsAnsweredOrDeclinedAndTheModelHearsIt) {
  const auto questions = json::parse(
      R"({"questions":[{"question":"Which color?","header":"Color","options":[{"label":"Red","description":"warm"},)"
      R"({"label":"Blue","description":"cool"}],"multiSelect":false}]})");
  const auto answers = json::parse(R"({"answers":{"Which color?":{"selected":["Blue"]}}})");
  const auto plan = json::parse(R"({"plan":"Paint the shed blue."})");
  const struct {
    const char* name;
    const char* tool;
    json::Value input;
    std::optional<std::string> start_mode;
    const char* asked;  // the request as the client sees it
    ap::ApprovalDecision decision;
    const char* heard;  // what the model's next request holds
  } cases[] = {
      {"question answered", "AskUserQuestion", questions.value(), std::nullopt, R"("kind":"questions","title":"Color")",
       ap::Allow{ap::OnceScope{}, answers.value()}, "Blue"},
      {"question declined", "AskUserQuestion", questions.value(), std::nullopt, R"("kind":"questions","title":"Color")",
       ap::Deny{"no colors today"}, "no colors today"},
      {"plan approved", "ExitPlanMode", plan.value(), "plan", R"("kind":"plan")",
       ap::Allow{ap::OnceScope{}, json::Value::object()}, "approved"},
      {"plan rejected", "ExitPlanMode", plan.value(), "plan", R"("kind":"plan")", ap::Deny{"think again"},
       "think again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a, c.start_mode);
    ASSERT_TRUE(h);
    const std::size_t before = model.agent_request_count();
    auto seen = until_approval(a, h, *events, ModelReply::tool("toolu_q", c.tool, c.input));
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find(c.asked), std::string::npos) << seen.back();
    auto answered = rt::block_on(runtime, a.respond(h, approval_id(seen), c.decision));
    ASSERT_TRUE(answered.ok()) << answered.error().to_string();
    auto rest = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
    auto tail = events->drain(runtime);
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_EQ(count_with(rest, "auto-denied"), 0u) << EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, "\"text\":\"tool step finished\"}]}}"), 1u) << EventLog::joined(rest);
    // The model's next request carries the answer as the tool's result.
    auto requests = model.agent_requests();
    ASSERT_GE(requests.size(), before + 2);
    std::string result;
    for (const auto& m : requests[before + 1]["messages"])
      if (m.contains("content") && m["content"].is_array())
        for (const auto& b : m["content"])
          if (b.value("type", "") == "tool_result" && b.value("tool_use_id", "") == "toolu_q") result = json::dump(b);
    EXPECT_NE(result.find(c.heard), std::string::npos) << result;
    stop(a, h);
  }
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
