// Questions Codex asks the user, against the real `codex app-server`: its request_user_input tool works only
// in Plan mode, a collaboration mode the test switches the thread to (no adapter operation does). Each
// answer reaches the model as the tool's output; an interrupt lets Codex settle the question itself.

#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

namespace ap = protocol::approvals;
using Svc = qz::testing::codex::ModelService;

const json::Value kQuestions =
    json::Value::array({{{"id", "color"},
                         {"header", "Color"},
                         {"question", "Which color?"},
                         {"options", json::Value::array({{{"label", "Red"}, {"description", "warm"}},
                                                         {{"label", "Blue"}, {"description", "cool"}}})}}});

class CodexQuestions : public CodexCli {
 protected:
  // A chat in Plan mode whose first turn calls request_user_input, then takes `then` (the service's plain
  // answer without one); returns the chat, its turn and the approval event.
  struct Asked {
    std::shared_ptr<Handle> h;
    std::string turn;
    std::string event;
  };
  Asked ask(std::unique_ptr<EventLog>& events, Svc::Reply then = {}) {
    service.then(Svc::stream({Svc::call("request_user_input", {{"questions", kQuestions}}, "call_ask")}));
    if (then) service.then(std::move(then));
    auto h = start(spec());
    if (!h) return {};
    events = std::make_unique<EventLog>(codex.events(*h));
    plan_mode(h);
    auto turn = run(codex.prompt(h, {text_block("ask me")}));
    EXPECT_TRUE(turn.ok()) << turn.error().to_string();
    if (!turn.ok()) return {h, "", ""};
    auto seen = events->until(runtime, "approval_requested");
    return {h, turn.value(), seen.back()};
  }
};

struct QuestionCase {
  const char* name;
  ap::ApprovalDecision decision;
  const char* summary;
  const char* output;  // what the model is sent as the tool's output; nullptr when the turn is cancelled
};

class CodexQuestionAnswers : public CodexQuestions, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(CodexQuestionAnswers, ReachTheModelOnceAsAnswered) {
  const auto& c = GetParam();
  const bool cancelled = std::holds_alternative<ap::CancelTurn>(c.decision);
  // A cancelled turn's next request is held, so the interrupt that follows the answer finds the turn running.
  qz::testing::StubGate gate;
  std::unique_ptr<EventLog> events;
  auto [h, turn, asked] =
      ask(events, cancelled ? Svc::stream({Svc::message("noted")}, {}, [&] { gate.wait(); }) : Svc::text("noted"));
  ASSERT_TRUE(h && !asked.empty());
  // One question with Codex's options; Codex always lets the user write an answer of their own.
  EXPECT_NE(asked.find("\"subject\":{\"type\":\"interaction\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"title\":\"Color\""), std::string::npos) << asked;
  EXPECT_NE(
      asked.find(
          R"({"id":"color","prompt":"Which color?","options":[{"id":"Red","label":"Red","description":"warm"},{"id":"Blue","label":"Blue","description":"cool"}],"multiple":false,"allow_custom":true,"required":true,"secret":false})"),
      std::string::npos)
      << asked;
  EXPECT_NE(asked.find("\"turn\":\"" + turn + "\""), std::string::npos) << asked;
  const std::string approval = approval_id(asked);
  ASSERT_FALSE(approval.empty()) << asked;

  auto answered = run(codex.respond(h, approval, c.decision));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  auto rest = events->until(runtime, cancelled ? "turn_failed" : "turn_completed");
  EXPECT_EQ(count_with(rest, "{\"type\":\"approval_resolved\",\"approval_id\":\"" + approval +
                                 "\",\"decision_summary\":\"" + c.summary + "\"}"),
            1u)
      << EventLog::joined(rest);
  if (cancelled) {
    EXPECT_NE(rest.back().find("{\"type\":\"turn_failed\",\"turn\":\"" + turn + "\",\"error\":\"interrupted\""),
              std::string::npos)
        << rest.back();
  } else {
    auto turns = service.turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(Svc::call_output(turns[1], "call_ask"), std::optional<std::string>(c.output));
  }
  // Answered once: a second answer finds nothing waiting, and Codex's own settling of the request that
  // follows the answer reports nothing more.
  auto again = run(codex.respond(h, approval, c.decision));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "codex: no pending approval with id " + approval);
  auto late = events->drain(runtime);
  EXPECT_EQ(count_with(late, "approval_resolved"), 0u) << EventLog::joined(late);
  gate.open();
  stop(h);
}

json::Value answers(json::Value a) { return json::Value{{"answers", std::move(a)}}; }

INSTANTIATE_TEST_SUITE_P(
    Decisions, CodexQuestionAnswers,
    ::testing::Values(
        QuestionCase{"own_words", ap::Allow{ap::OnceScope{}, answers({{"color", {{"text", " a dark one "}}}})},
                     "allow-once", R"({"answers":{"color":{"answers":[" a dark one "]}}})"},
        QuestionCase{"choice_with_blank_words",
                     ap::Allow{ap::OnceScope{}, answers({{"color", {{"selected", {"Blue"}}, {"text", "   "}}}})},
                     "allow-once", R"({"answers":{"color":{"answers":["Blue"]}}})"},
        QuestionCase{"deny", ap::Deny{}, "deny", R"({"answers":{}})"},
        QuestionCase{"cancel_turn", ap::CancelTurn{}, "cancel-turn", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodexQuestions, AnAnswerCodexRefusesStaysPending) {
  std::unique_ptr<EventLog> events;
  auto [h, turn, asked] = ask(events);
  ASSERT_TRUE(h && !asked.empty());
  const std::string approval = approval_id(asked);
  // A choice that is no option of the question is refused here and the question still waits.
  auto wrong =
      run(codex.respond(h, approval, ap::Allow{ap::OnceScope{}, answers({{"color", {{"selected", {"Green"}}}}})}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Invalid selection: Which color?");
  auto right =
      run(codex.respond(h, approval, ap::Allow{ap::OnceScope{}, answers({{"color", {{"selected", {"Blue"}}}}})}));
  EXPECT_TRUE(right.ok()) << right.error().to_string();
  events->until(runtime, "turn_completed");
  auto turns = service.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(Svc::call_output(turns[1], "call_ask"),
            std::optional<std::string>(R"({"answers":{"color":{"answers":["Blue"]}}})"));
  stop(h);
}

TEST_F(CodexQuestions, InterruptedWhileAQuestionWaitsCodexSettlesIt) {
  std::unique_ptr<EventLog> events;
  auto [h, turn, asked] = ask(events);
  ASSERT_TRUE(h && !asked.empty());
  const std::string approval = approval_id(asked);
  ASSERT_TRUE(run(codex.interrupt(h, false)).ok());
  auto seen = events->until(runtime, "resolved by native client");
  EXPECT_EQ(count_with(seen, "{\"type\":\"turn_failed\",\"turn\":\"" + turn + "\",\"error\":\"interrupted\""), 1u)
      << EventLog::joined(seen);
  EXPECT_EQ(seen.back(), "{\"type\":\"approval_resolved\",\"approval_id\":\"" + approval +
                             "\",\"decision_summary\":\"resolved by native client\"}");
  auto late = run(codex.respond(h, approval, ap::Deny{}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "codex: no pending approval with id " + approval);
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
