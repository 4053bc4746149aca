// Requests the SDK agent sends while a turn runs: permissions, elicitation forms and Cursor's questions
// wait for the user and are answered exactly once; what the daemon does not serve is declined at once.

#include "acp_sdk/acp_fixture.hpp"

namespace qz::adapters::agents::acp::testing {
namespace {

namespace ap = protocol::approvals;

// Each case is one whole turn on the same chat: the script makes the agent ask for permission, the
// test answers by approval id, and the agent says back the outcome it received. A case must read
// its events through turn_completed before the next prompt, or what is left of one turn would be
// counted in the next.
TEST_F(AcpAgent, PermissionDecisionsPickTheMatchingOption) {
  start("");
  // `agent_saw` is the full text of the message in which the agent repeats the answer, and
  // `summary` is what watchers of the chat get as decision_summary. An Allow with SessionScope,
  // for example, must reach the agent as option "always" and the watchers as "allow-session".
  struct Case {
    ap::ApprovalDecision decision;
    std::string agent_saw;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {ap::Allow{ap::OnceScope{}, std::nullopt}, R"(permission={"outcome":"selected","optionId":"yes"})", "allow-once"},
      {ap::Allow{ap::SessionScope{}, std::nullopt}, R"(permission={"outcome":"selected","optionId":"always"})",
       "allow-session"},
      {ap::Deny{std::string("not now")}, R"(permission={"outcome":"selected","optionId":"no"})", "deny: not now"},
  };
  for (const auto& c : cases) {
    const std::string turn = prompt("permission:p1");
    auto ev = log->until(runtime, R"("type":"approval_requested")");
    EXPECT_EQ(
        count_with(ev, R"("turn":")" + turn + R"(","subject":{"type":"command","argv":["rm -rf build"],"cwd":"/tmp"})"),
        1u)
        << EventLog::joined(ev);
    // Reading on to requires_action before answering shows that the chat is really waiting for the
    // user, and takes these events out of the ones counted in `after`.
    auto state = log->until(runtime, R"("state":"requires_action")");
    // The id comes from `ev`, the read that ended at approval_requested, and not from the later
    // read of the state change.
    const std::string id = approval_id(ev);
    ASSERT_TRUE(respond(id, c.decision).ok());
    auto after = log->until(runtime, R"("type":"turn_completed")");
    // The pattern spans the whole event object from brace to brace, so the id and the summary have
    // to belong to the same approval_resolved event.
    EXPECT_EQ(count_with(after, R"({"type":"approval_resolved","approval_id":")" + id + R"(","decision_summary":")" +
                                    c.summary + "\"}"),
              1u)
        << EventLog::joined(after);
    EXPECT_EQ(said(after, c.agent_saw), 1u) << EventLog::joined(after);
    // The same answer is sent again once the turn is over. Checking the message with the id in it
    // keeps some other failure from passing as the expected refusal.
    auto again = respond(id, c.decision);
    ASSERT_FALSE(again.ok()) << "answered exactly once";
    EXPECT_EQ(again.error().message(), "acp: no pending approval with id " + id);
  }
}

TEST_F(AcpAgent, InterruptAnswersPendingPermissionsAsCancelled) {
  start("");
  // After its request the script waits for a cancel, so this turn cannot finish by itself and the
  // interrupt arrives while the permission is still open.
  const std::string turn = prompt("permission:p2;wait_cancel");
  auto ev = log->until(runtime, R"("state":"requires_action")");
  const std::string id = approval_id(ev);
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, false)).ok());
  // An interrupted turn ends with turn_failed, so the wait is for the idle state; waiting for
  // turn_completed would not end at this turn. One read then covers the resolved approval, the
  // agent's cancelled outcome and the failed turn.
  auto after = log->until(runtime, R"("state":"idle")");
  EXPECT_EQ(count_with(after, R"({"type":"approval_resolved","approval_id":")" + id +
                                  R"(","decision_summary":"cancel-turn"})"),
            1u);
  EXPECT_EQ(said(after, R"(permission={"outcome":"cancelled"})"), 1u) << EventLog::joined(after);
  EXPECT_EQ(count_with(after, R"("type":"turn_failed","turn":")" + turn + R"(","error":"cancelled")"), 1u);
  EXPECT_FALSE(respond(id, ap::Allow{ap::OnceScope{}, std::nullopt}).ok());
}

// This reaches the same end as an interrupt, but through `respond`: a CancelTurn decision has to
// settle the approval and stop the turn around it as well.
TEST_F(AcpAgent, CancelTurnDecisionCancelsTheTurnAndAnswersTheRequest) {
  start("");
  const std::string turn = prompt("permission:p3;wait_cancel");
  auto ev = log->until(runtime, R"("state":"requires_action")");
  const std::string id = approval_id(ev);
  ASSERT_TRUE(respond(id, ap::CancelTurn{}).ok());
  auto after = log->until(runtime, R"("state":"idle")");
  EXPECT_EQ(count_with(after, R"("decision_summary":"cancel-turn")"), 1u);
  EXPECT_EQ(count_with(after, R"("type":"turn_failed","turn":")" + turn + R"(","error":"cancelled")"), 1u);
  // This is checked in the agent's own log, since the chat's events cannot show what was sent to
  // it: one decision leads to exactly one session/cancel.
  EXPECT_EQ(received("session/cancel").size(), 1u);
}

// The SDK withdraws a request it no longer wants with `$/cancel_request` and still waits for an answer: it
// gets the cancelled one, and the approval is no longer pending.
TEST_F(AcpAgent, ARequestTheAgentWithdrawsIsResolved) {
  start("");
  prompt("withdrawn_permission:300");
  auto ev = log->until(runtime, R"("state":"requires_action")");
  const std::string id = approval_id(ev);
  // The test has answered nothing up to here, so the turn can only complete if the adapter itself
  // settles the withdrawn request.
  auto after = log->until(runtime, R"("type":"turn_completed")");
  EXPECT_EQ(count_with(after, R"({"type":"approval_resolved","approval_id":")" + id +
                                  R"(","decision_summary":"cancel-turn"})"),
            1u)
      << EventLog::joined(after);
  EXPECT_EQ(said(after, R"(withdrawn={"outcome":"cancelled"})"), 1u) << "the agent still gets its answer";
  auto late = respond(id, ap::Allow{ap::OnceScope{}, std::nullopt});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "acp: no pending approval with id " + id);
}

// The scripts cover a form and a link, each once accepted and once declined, then a mode that is
// refused before the user hears of it.
TEST_F(AcpAgent, ElicitationFormsAndLinksAreAnsweredOrRefused) {
  start("");
  struct Case {
    std::string script;
    std::string asked;  // in the approval's subject
    ap::ApprovalDecision decision;
    std::string agent_saw;
  };
  // `form` and `link` stop in the middle of the request object, after the message, so they pin
  // down the kind, title and message and leave the members after them free.
  const std::string form =
      R"("subject":{"type":"interaction","request":{"kind":"form","title":"Identity","message":"Who are you?")";
  const std::string link =
      R"("subject":{"type":"interaction","request":{"kind":"authorization","title":"Authorization required","message":"Sign in to Acme")";
  // Only what is under "fields" reaches the agent as content: name "Ada" and age 36 come back as
  // {"age":36,"name":"Ada"}, without the "answers" member. The link has no fields, so its accept
  // carries no content at all.
  json::Value fields = {{"answers", json::Value::object()}, {"fields", {{"name", "Ada"}, {"age", 36}}}};
  const std::vector<Case> cases = {
      {"elicit", form, ap::Allow{ap::OnceScope{}, fields},
       R"(elicit={"action":"accept","content":{"age":36,"name":"Ada"}})"},
      {"elicit", form, ap::Deny{std::nullopt}, R"(elicit={"action":"decline"})"},
      {"elicit_url", link, ap::Allow{ap::OnceScope{}, json::Value{{"answers", json::Value::object()}}},
       R"(elicit={"action":"accept"})"},
      {"elicit_url", link, ap::Deny{std::nullopt}, R"(elicit={"action":"decline"})"},
  };
  for (const auto& c : cases) {
    // The same script appears in two cases, so the trace adds the expected answer to tell them
    // apart when one fails.
    SCOPED_TRACE(c.script + " " + c.agent_saw);
    prompt(c.script);
    auto ev = log->until(runtime, R"("type":"approval_requested")");
    EXPECT_EQ(count_with(ev, c.asked), 1u) << EventLog::joined(ev);
    if (c.script == "elicit_url") {
      EXPECT_EQ(count_with(ev, R"("url":"https://auth.example.com/device?code=42")"), 1u) << EventLog::joined(ev);
    }
    auto r = respond(approval_id(ev), c.decision);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto after = log->until(runtime, R"("type":"turn_completed")");
    EXPECT_EQ(said(after, c.agent_saw), 1u) << EventLog::joined(after);
  }
  // A mode the protocol does not define is refused to the agent; no approval is asked and the turn goes on.
  prompt("elicit_odd");
  // This read starts after the earlier turns, so their approvals are not counted here. Reaching
  // turn_completed shows that the error, -32602 (invalid params in JSON-RPC), did not end the
  // turn.
  auto after = log->until(runtime, R"("type":"turn_completed")");
  EXPECT_EQ(count_with(after, "approval_requested"), 0u);
  EXPECT_EQ(said(after, "elicit_error=-32602:invalid elicitation/create request: unsupported ACP elicitation mode"), 1u)
      << EventLog::joined(after);
}

TEST_F(AcpAgent, CursorQuestionsAreAnsweredAndInvalidOnesRefused) {
  start("");
  prompt("question");
  auto ev = log->until(runtime, R"("type":"approval_requested")");
  EXPECT_EQ(count_with(ev, R"("kind":"questions","title":"Pick")"), 1u) << EventLog::joined(ev);
  const std::string id = approval_id(ev);
  // Here q1 is present but has an empty selection, which is refused just as an answer that lacks a
  // required question.
  json::Value none = {{"answers", {{"q1", {{"selected", json::Value::array()}}}}}};
  auto refused = respond(id, ap::Allow{ap::OnceScope{}, none});
  ASSERT_FALSE(refused.ok()) << "an unanswered required question is refused and stays pending";
  json::Value pick = {{"answers", {{"q1", {{"selected", {"blue"}}}}}}};
  // The same id is used again: this success proves that the refused answer did not use up the
  // approval.
  ASSERT_TRUE(respond(id, ap::Allow{ap::OnceScope{}, pick}).ok());
  auto after = log->until(runtime, R"("type":"turn_completed")");
  EXPECT_EQ(
      said(
          after,
          R"(question={"outcome":{"outcome":"answered","answers":[{"questionId":"q1","selectedOptionIds":["blue"]}]}})"),
      1u)
      << EventLog::joined(after);

  prompt("bad_question;unknown_request");
  auto bad = log->until(runtime, R"("type":"turn_completed")");
  // Both refusals are expected in one message, because `said` compares the complete text and the
  // agent's two outputs run together. The codes differ by cause: -32602 for a known method with
  // bad parameters, -32601 for a method that is not served.
  EXPECT_EQ(said(bad, "refused=-32602 invalid cursor/ask_question request: cursor/ask_question omitted questions"
                      "refused=-32601 fs/read_text_file not supported by this client"),
            1u)
      << EventLog::joined(bad);
  EXPECT_EQ(count_with(bad, R"("type":"approval_requested")"), 0u);
  // The user is told of each refusal.
  EXPECT_EQ(
      count_with(
          bad,
          R"~("type":"notice","level":"warn","message":"acp: invalid `cursor/ask_question` request was declined: cursor/ask_question omitted questions")~"),
      1u)
      << EventLog::joined(bad);
  EXPECT_EQ(
      count_with(
          bad,
          R"~("type":"notice","level":"warn","message":"acp: unhandled server request `fs/read_text_file` was declined")~"),
      1u)
      << EventLog::joined(bad);
}

// Cursor's plan review: accepted, rejected with the user's reason, or cancelled with the turn.
TEST_F(AcpAgent, CursorPlansAreAcceptedRejectedOrCancelled) {
  start("");
  struct Case {
    ap::ApprovalDecision decision;
    std::string agent_saw;
  };
  // Accepting sends the bare outcome, while a denial's text travels to the agent as the reason:
  // "too broad" must come back unchanged.
  const std::vector<Case> cases = {
      {ap::Allow{ap::OnceScope{}, json::Value{{"answers", json::Value::object()}}},
       R"(plan={"outcome":{"outcome":"accepted"}})"},
      {ap::Deny{"too broad"}, R"(plan={"outcome":{"outcome":"rejected","reason":"too broad"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_saw);
    prompt("plan_request");
    auto ev = log->until(runtime, R"("type":"approval_requested")");
    // In this raw string \n stays a backslash and an n, which is how the line break in the plan
    // appears in the event's JSON text.
    EXPECT_EQ(count_with(ev, R"("request":{"kind":"plan","title":"Refactor","message":"1. read\n2. write")"), 1u)
        << EventLog::joined(ev);
    auto r = respond(approval_id(ev), c.decision);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto after = log->until(runtime, R"("type":"turn_completed")");
    EXPECT_EQ(said(after, c.agent_saw), 1u) << EventLog::joined(after);
  }
  // Cancelling stays out of the table because that turn ends in turn_failed and the loop waits for
  // turn_completed. The agent must still get an answer to its open request, with the outcome
  // "cancelled".
  const std::string turn = prompt("plan_request");
  auto ev = log->until(runtime, R"("type":"approval_requested")");
  ASSERT_TRUE(respond(approval_id(ev), ap::CancelTurn{}).ok());
  auto after = log->until(runtime, R"("state":"idle")");
  EXPECT_EQ(count_with(after, R"("decision_summary":"cancel-turn")"), 1u) << EventLog::joined(after);
  EXPECT_EQ(count_with(after, R"("type":"turn_failed","turn":")" + turn + R"(","error":"cancelled")"), 1u)
      << EventLog::joined(after);
  EXPECT_EQ(said(after, R"(plan={"outcome":{"outcome":"cancelled"}})"), 1u) << EventLog::joined(after);
}

}  // namespace
}  // namespace qz::adapters::agents::acp::testing
