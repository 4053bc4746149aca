// approval.pending and approval.respond over the engine's pending table and a live fake harness.

#include "rpc_fixture.hpp"

namespace qz::rpc::testing {
namespace {

namespace ap = protocol::approvals;
namespace ix = protocol::interactions;

// The tests vary only id, session and subject; the turn is fixed because no expectation here
// depends on it.
ap::ApprovalRequest request(std::string id, std::string session, ap::ApprovalSubject subject) {
  ap::ApprovalRequest r;
  r.id = std::move(id);
  r.session = std::move(session);
  r.turn = "t1";
  r.subject = std::move(subject);
  return r;
}

class ApprovalTest : public RpcTest {
 protected:
  // Writes straight into the engine's book, so a request can be pending with no harness having
  // raised it and even for a session that does not exist.
  void pend(const ap::ApprovalRequest& r) { engine->approvals().book().put(r); }
  std::size_t pending_count() { return engine->approvals().book().size(); }
};

TEST_F(ApprovalTest, PendingListsCopiesWithClientDiffs) {
  // `since` is not a parameter the method knows, yet the call succeeds; the `[1]` further down is
  // accepted the same way.
  EXPECT_EQ(line("approval.pending", R"({"since":5})"), R"({"id":7,"result":{"pending":[]}})");

  // The stored diff is two bare lines without file header or hunk. The listing has to build those
  // from the path `f` and the line counts: one removed and one added give `@@ -1,1 +1,1 @@`.
  const auto write = request("a-1", "s-1", ap::FileWriteSubject{"f", protocol::items::UnifiedDiff{"-a\n+b", false}});
  const auto command = request("a-2", "s-2", ap::CommandSubject{{"ls"}, "/"});
  pend(write);
  pend(command);
  auto r = call("approval.pending", "[1]");
  ASSERT_TRUE(r.result);
  const auto& list = (*r.result)["pending"];
  // Stops here on a wrong count, since the loop below would pass without checking anything on an
  // empty list.
  ASSERT_EQ(list.size(), 2u);
  // The table's order is not promised: find each by id.
  for (const auto& item : list) {
    if (item["id"] == "a-2") {
      EXPECT_EQ(item, json::to_tree(command));
      continue;
    }
    EXPECT_EQ(item["subject"]["diff"]["unified"], "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n+b");
    EXPECT_EQ(item["subject"]["diff"]["synthetic_hunks"], true);
    EXPECT_EQ(item["subject"]["path"], "f");
  }
  // The table keeps what the harness reported.
  EXPECT_EQ(engine->approvals().book().find("a-1"), std::optional(write));
}

TEST_F(ApprovalTest, RespondReadsItsParams) {
  // `a-1` is never pended in this test, so each -32602 also shows that the params are judged
  // before the id is looked up; a lookup would answer -32001. With both fields absent,
  // `approval_id` is the one reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"approval_id":"a-1"})", "invalid params: missing field `decision`"},
      {"{}", "invalid params: missing field `approval_id`"},
      {"", "invalid params: missing field `approval_id`"},
      {R"({"approval_id":"a-1","decision":{"type":"deny"},"note":1})",
       "invalid params: unknown field `note`, expected `approval_id` or `decision`"},
      {R"({"approval_id":"a-1","decision":{"type":"maybe"}})",
       "invalid params: unknown variant `maybe`, expected one of `allow`, `deny`, `cancel_turn`"},
      {R"(["a-1"])", "invalid params: invalid length 1, expected struct ApprovalRespondParams with 2 elements"},
  };
  for (const auto& [params, want] : cases)
    EXPECT_EQ(line("approval.respond", params), error_line(-32602, want)) << params;
}

TEST_F(ApprovalTest, RespondRefusesWhatCannotBeAnswered) {
  const char* deny = R"({"type":"deny"})";
  auto respond = [&](const std::string& id) {
    return line("approval.respond", R"({"approval_id":")" + id + R"(","decision":)" + deny + "}");
  };
  EXPECT_EQ(respond("a-none"), error_line(-32001, "no pending approval a-none"));

  // Orphaned wins even when the id is also pending.
  pend(request("a-old", "s-1", ap::CommandSubject{{"ls"}, "/"}));
  // Marking after `pend` leaves the id in both states at once, which is what makes the order of
  // the handler's checks visible.
  engine->approvals().book().orphan("a-old");
  EXPECT_EQ(respond("a-old"),
            error_line(-32003, "approval a-old was raised by a process that died with a previous daemon instance; it "
                               "can never be answered"));

  // This approval is found but its session is not. The code is -32001 as for an unknown approval,
  // so only the message tells the two apart.
  pend(request("a-gone", "s-9", ap::CommandSubject{{"ls"}, "/"}));
  EXPECT_EQ(respond("a-gone"), error_line(-32001, "unknown session s-9"));

  // A chat without a harness is refused and none is started.
  auto s = load("s-1");
  // The chat gets a harness kind but no harness session id, hence the "cannot be resumed" wording
  // in the refusal.
  s->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::codex; });
  pend(request("a-1", "s-1", ap::CommandSubject{{"ls"}, "/"}));
  EXPECT_EQ(respond("a-1"),
            error_line(-32002, "session s-1 has no live process (it cannot be resumed \u2014 no harness "
                               "session id was persisted; create a new session)"));
  EXPECT_FALSE(s->live_copy());
}

TEST_F(ApprovalTest, RespondChecksInteractionAnswersThenHandsDecisionsToTheHarness) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");

  ix::InteractionRequest form;
  form.kind = ix::InteractionKind::questions;
  form.title = "Pick";
  ix::InteractionQuestion q;
  q.id = "q1";
  q.prompt = "Which?";
  // Being required is what makes the empty `answers` object below an invalid decision.
  q.required = true;
  form.questions.push_back(q);
  pend(request("a-ask", "s-1", ap::InteractionSubject{form}));
  // The same decision is built twice: typed here, to get the validator's own message, and as JSON
  // for the call. The handler must pass that message on unchanged under -32602.
  ap::ApprovalDecision empty = ap::Allow{ap::OnceScope{}, json::Value::parse(R"({"answers":{}})")};
  auto refusal = form.validate_decision(empty);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(
      line(
          "approval.respond",
          R"({"approval_id":"a-ask","decision":{"type":"allow","scope":{"type":"once"},"updated_input":{"answers":{}}}})"),
      error_line(-32602, refusal.error().message()));
  // The refusal happens before the hand-off, so the harness never sees the bad answer.
  EXPECT_TRUE(adapter->sent().empty());

  // Other subjects are not checked; the request stays pending until the harness resolves it.
  pend(request("a-cmd", "s-1", ap::CommandSubject{{"rm", "x"}, "/"}));
  EXPECT_EQ(line("approval.respond", R"(["a-cmd",{"type":"deny","message":"no"}])"), R"({"id":7,"result":{}})");
  auto sent = adapter->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("id":"a-cmd")"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"({"type":"deny","message":"no"})"), std::string::npos) << sent[0];
  // Both are still there: `a-ask` was refused, and `a-cmd` was sent but not yet resolved by the
  // harness. That is also why `a-cmd` can be answered a second time below.
  EXPECT_EQ(pending_count(), 2u);

  // The adapter's own refusal keeps its kind.
  adapter->fail("respond", "pipe closed");
  auto r = call("approval.respond", R"(["a-cmd",{"type":"cancel_turn"}])");
  ASSERT_TRUE(r.error);
  // The failure surfaces as -32000, and the message is searched rather than compared whole, so
  // text around the adapter's reason may change.
  EXPECT_EQ(r.error->code, -32000);
  EXPECT_NE(r.error->message.find("pipe closed"), std::string::npos) << r.error->message;
}

}  // namespace
}  // namespace qz::rpc::testing
