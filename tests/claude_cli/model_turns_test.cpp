// Whole turns of the real Claude Code CLI against the stand-in model service: streamed answers and
// thinking, interrupts, the usage each turn reports.

#include <gtest/gtest.h>

#include "claude_cli/cli_fixture.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using qz::testing::ModelBlock;
using qz::testing::ModelReply;
using testing::count_with;

using ModelTurns = CliChat;

TEST_F(ModelTurns, AStreamedAnswerWithThinkingCompletesItsTurn) {
  ModelReply r;
  r.blocks = {ModelBlock::think("Let me see."), ModelBlock::say("Hello from the stand-in")};
  r.deltas = 3;
  model.push(r);
  ClaudeAdapter a(opts);
  auto [h, events] = open_chat(a);
  ASSERT_TRUE(h);
  std::string turn = prompt(a, h, "hi");
  auto seen = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(count_with(seen, "{\"type\":\"turn_started\",\"turn\":\"" + turn + "\"}"), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"type\":\"reasoning\",\"summary\":\"Let me see.\""), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"text\":\"Hello from the stand-in\""), 1u) << EventLog::joined(seen);
  // The text arrived in pieces before the whole.
  EXPECT_GE(count_with(seen, "\"type\":\"item_delta\""), 3u) << EventLog::joined(seen);
  EXPECT_NE(seen.back().find("\"turn\":\"" + turn + "\""), std::string::npos) << seen.back();
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_failed\""), 0u);
  stop(a, h);
}

TEST_F(ModelTurns, AnInterruptMidStreamEndsTheTurnInterruptedKeepingThePartialText) {
  ModelReply r = ModelReply::text("first words and then a great many more");
  r.deltas = 4;
  r.gate = std::make_shared<qz::testing::StubGate>();
  model.push(r);
  ClaudeAdapter a(opts);
  auto [h, events] = open_chat(a);
  ASSERT_TRUE(h);
  std::string turn = prompt(a, h, "tell me a long story");
  auto seen = events->until(runtime, "\"type\":\"item_delta\"", 60s);
  ASSERT_TRUE(rt::block_on(runtime, a.interrupt(h, false)).ok());
  auto rest = events->until(runtime, "\"type\":\"turn_", 30s);
  r.gate->open();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "{\"type\":\"turn_failed\",\"turn\":\"" + turn + "\",\"error\":\"interrupted\"}")
      << EventLog::joined(rest);
  // The words streamed before the interrupt stay as the answer's text.
  EXPECT_EQ(count_with(rest, "\"type\":\"agent_message\",\"content\":[{\"type\":\"text\",\"text\":\"first wor"), 1u)
      << EventLog::joined(rest);
  // The CLI's note of the interrupt is no message of the agent's.
  EXPECT_EQ(count_with(rest, "Request interrupted"), 0u) << EventLog::joined(rest);
  rest = events->drain(runtime);
  EXPECT_EQ(count_with(rest, "\"state\":\"idle\""), 1u) << EventLog::joined(rest);
  EXPECT_EQ(count_with(rest, "\"type\":\"turn_"), 0u) << EventLog::joined(rest);

  // The chat goes on: the next prompt gets its answer.
  model.push(ModelReply::text("after the interrupt"));
  std::string next = prompt(a, h, "go on");
  auto after = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
  EXPECT_EQ(count_with(after, "\"text\":\"after the interrupt\"}]}}"), 1u) << EventLog::joined(after);
  EXPECT_NE(after.back().find(next), std::string::npos);
  stop(a, h);
}

// The CLI's modelUsage adds up over the life of the process; each turn reports its own figures.
TEST_F(ModelTurns, EachTurnReportsItsOwnUsageAndTheChatItsTotal) {
  ClaudeAdapter a(opts);
  auto [h, events] = open_chat(a);
  ASSERT_TRUE(h);
  struct Step {
    std::uint64_t input, output;
  };
  const std::vector<Step> steps = {{100, 5}, {200, 7}, {300, 11}};
  std::uint64_t total_in = 0;
  for (const auto& s : steps) {
    ModelReply r = ModelReply::text("answer");
    r.input_tokens = s.input;
    r.output_tokens = s.output;
    model.push(r);
    std::string turn = prompt(a, h, "again");
    auto seen = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find("\"usage\":{\"input\":" + std::to_string(s.input) +
                               ",\"output\":" + std::to_string(s.output) + ","),
              std::string::npos)
        << seen.back();
    total_in += s.input;
    auto usage = events->until(runtime, "\"type\":\"session_usage\"", 10s);
    ASSERT_FALSE(usage.empty());
    EXPECT_NE(usage.back().find("\"input_tokens\":" + std::to_string(total_in)), std::string::npos) << usage.back();
  }
  stop(a, h);
}

// The service's refusals end the turn failed with the CLI's text; a rate limit says so in the code. A
// refused key is tried once more (the CLI reports it as a failed sign-in) before the turn fails.
TEST_F(ModelTurns, ServiceErrorsFailTheTurn) {
  struct Case {
    int status;
    const char* type;
    int replies;       // how many requests the CLI makes
    const char* text;  // a part of the failure's text and code
  };
  const std::vector<Case> cases = {{401, "authentication_error", 2, "stub: authentication_error"},
                                   {429, "rate_limit_error", 1, "\"code\":{\"type\":\"rate_limited\""},
                                   {529, "overloaded_error", 1, "529 stub: overloaded_error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    for (int i = 0; i < c.replies; ++i) model.push(ModelReply::error(c.status, c.type));
    const std::size_t before = model.agent_request_count();
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    std::string turn = prompt(a, h, "hi");
    auto seen = events->until(runtime, "\"type\":\"turn_failed\"", 60s);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find("\"turn\":\"" + turn + "\""), std::string::npos) << EventLog::joined(seen);
    EXPECT_NE(seen.back().find(c.text), std::string::npos) << seen.back();
    EXPECT_EQ(model.agent_request_count() - before, static_cast<std::size_t>(c.replies));
    stop(a, h);
  }
}

// A model or effort chosen in a running chat is what the CLI asks the service with from its next request on.
TEST_F(ModelTurns, ModelAndEffortSwitchedInARunningChatReachTheNextRequest) {
  ClaudeAdapter a(opts);
  auto [h, events] = open_chat(a);
  ASSERT_TRUE(h);
  struct Step {
    std::optional<std::string> model, effort;  // what is switched before the turn
    std::string asked;                         // a part of the request's model id
  };
  const std::vector<Step> steps = {{std::nullopt, std::string("high"), "opus"},
                                   {std::string("haiku"), std::string("low"), "haiku"},
                                   {std::string("sonnet"), std::nullopt, "sonnet"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.model.value_or("same model") + " / " + s.effort.value_or("effort kept"));
    if (s.model) {
      ASSERT_TRUE(rt::block_on(runtime, a.set_model(h, *s.model)).ok());
      events->until(runtime, "{\"type\":\"session_model\",\"model\":\"" + *s.model + "\"}");
    }
    if (s.effort) {
      ASSERT_TRUE(rt::block_on(runtime, a.set_effort(h, *s.effort)).ok());
      events->until(runtime, "{\"type\":\"session_effort\",\"effort\":\"" + *s.effort + "\"}");
    }
    const std::size_t before = model.agent_request_count();
    model.push(ModelReply::text("answered"));
    prompt(a, h, "go");
    auto seen = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
    ASSERT_FALSE(seen.empty());
    ASSERT_GT(model.agent_request_count(), before);
    const json::Value request = model.agent_requests()[before];
    EXPECT_NE(request.value("model", "").find(s.asked), std::string::npos) << request.value("model", "");
    // The effort goes with each request; after a model switch alone it is that model's default.
    if (s.effort) {
      ASSERT_TRUE(request.contains("output_config"));
      EXPECT_EQ(request["output_config"].value("effort", ""), *s.effort);
    }
  }
  stop(a, h);
}

// A sub-agent's own messages are the Task tool's work, not the main agent's answer.
// The CLI runs a sub-agent in the foreground when the Task call says so, and otherwise may run it in the
// background (answering the call at once with "Async agent launched", the main agent going on, and a
// notification prompting the main agent again when the sub-agent ends): either way its messages stay
// out of the main transcript and its report completes the Task item.
TEST_F(ModelTurns, ASubAgentsMessagesStayOutOfTheMainTranscript) {
  struct Case {
    bool background;
    std::vector<std::string> main_replies;  // the main agent's answers after the Task call, in order
  };
  for (const Case& c :
       {Case{false, {"main agent: all done"}}, Case{true, {"main agent: it runs", "main agent: all done"}}}) {
    SCOPED_TRACE(c.background ? "background" : "foreground");
    json::Value task = json::Value::object({{"description", "look around"},
                                            {"prompt", "Say what you see."},
                                            {"subagent_type", "general-purpose"},
                                            {"run_in_background", c.background}});
    model.push(ModelReply::tool("toolu_task", "Task", task));
    ModelReply sub = ModelReply::text("the sub-agent saw a tree");
    sub.when = "Say what you see.";
    // In the background the sub-agent ends only once the main agent has answered the launch: ended sooner,
    // its report may go with that very request, and the CLI then has no reason to prompt again.
    std::shared_ptr<qz::testing::StubGate> report_held;
    if (c.background) sub.gate = report_held = std::make_shared<qz::testing::StubGate>();
    model.push(sub);
    for (const auto& reply : c.main_replies) model.push(ModelReply::text(reply));
    const std::size_t asked_before = model.agent_request_count();
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    prompt(a, h, "delegate this");
    std::vector<std::string> seen;
    if (report_held) {
      seen = events->until(runtime, "\"text\":\"" + c.main_replies.front() + "\"}]}}", 90s);
      report_held->open();
    }
    // In the background the prompted turn may end before the sub-agent does; the main agent's last answer
    // then comes after it.
    auto ended = events->until(runtime, "\"type\":\"turn_completed\"", 90s);
    seen.insert(seen.end(), ended.begin(), ended.end());
    ASSERT_FALSE(seen.empty());
    const std::string last = "\"text\":\"main agent: all done\"}]}}";
    if (count_with(seen, last) == 0) {
      auto rest = events->until(runtime, last, 90s);
      seen.insert(seen.end(), rest.begin(), rest.end());
    }
    // Every turn opened is closed, also one the CLI started on its own to take the sub-agent's report.
    const auto ends = [&seen] {
      return count_with(seen, "\"type\":\"turn_completed\"") + count_with(seen, "\"type\":\"turn_failed\"");
    };
    while (ends() < count_with(seen, "\"type\":\"turn_started\"")) {
      auto more = events->until(runtime, "\"type\":\"turn_", 60s);
      if (more.empty()) break;
      seen.insert(seen.end(), more.begin(), more.end());
    }
    std::size_t answer_at = 0, last_end_at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].find(last) != std::string::npos) answer_at = i;
      if (seen[i].find("\"type\":\"turn_completed\"") != std::string::npos) last_end_at = i;
    }
    EXPECT_EQ(ends(), count_with(seen, "\"type\":\"turn_started\"")) << EventLog::joined(seen);
    EXPECT_GT(last_end_at, answer_at) << EventLog::joined(seen);
    EXPECT_EQ(count_with(seen, "\"turn\":\"\""), 0u) << EventLog::joined(seen);
    std::string asked;  // what each model request ended with, to tell a stray request on failure
    const auto requests = model.agent_requests();
    for (std::size_t i = asked_before; i < requests.size(); ++i) {
      auto m = requests[i].find("messages");
      if (m != requests[i].end() && m->is_array() && !m->empty()) asked += json::dump(m->back()).substr(0, 400) + "\n";
    }
    for (const auto& reply : c.main_replies)
      EXPECT_EQ(count_with(seen, "\"text\":\"" + reply + "\"}]}}"), 1u) << EventLog::joined(seen) << asked;
    for (const auto& e : seen) {
      if (e.find("the sub-agent saw a tree") != std::string::npos) {
        EXPECT_EQ(e.find("\"type\":\"agent_message\""), std::string::npos) << e;
      }
    }
    // The Task call itself is one tool item, finished with the sub-agent's report; the others are the main
    // agent's answers.
    EXPECT_EQ(count_with(seen, "\"type\":\"item_completed\",\"item_id\""), 1u + c.main_replies.size())
        << EventLog::joined(seen) << asked;
    EXPECT_EQ(count_with(seen, R"("name":"Task")"), 2u) << EventLog::joined(seen);
    EXPECT_EQ(count_with(seen, R"("output":"the sub-agent saw a tree")"), 1u) << EventLog::joined(seen);
    stop(a, h);
  }
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
