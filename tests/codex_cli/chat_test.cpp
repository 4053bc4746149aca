// A Codex chat against the real `codex app-server` with the stand-in model service: the handshake and
// catalog, a streamed turn mapped to items, each turn's usage, approvals of commands and patches answered each
// way and what their scope means to Codex, steering, a prompt that joins the running turn, an interrupt, and
// the loss of the child mid-turn.

#include <fstream>

#include "adapters/agents/codex/delta_line.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

namespace ap = protocol::approvals;
using Svc = qz::testing::codex::ModelService;

// Opens a chat and checks what is known before any prompt: the thread id, the capabilities and the
// model event. Then it shuts the chat down and makes sure that no process of the child's group
// stays behind.
TEST_F(CodexCli, StartsAThreadWithTheBundledCatalogAndTheConfiguredModel) {
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto thread = codex.harness_session_id(*h);
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->empty());
  auto caps = codex.capabilities(*h);
  EXPECT_TRUE(caps.set_model);
  EXPECT_FALSE(caps.models.empty());
  // The configured model is selectable even where the bundled list lacks it.
  EXPECT_NE(std::find(caps.models.begin(), caps.models.end(), "gpt-5.5"), caps.models.end());
  EXPECT_TRUE(caps.steer && caps.fork && caps.cancel_turn && caps.set_goal);
  EXPECT_FALSE(caps.rewind);
  // until() returns the events since the previous call, up to and including the first match, so
  // back() is the event waited for. Many checks in these tests rest on this.
  auto seen = events.until(runtime, "session_model");
  EXPECT_NE(seen.back().find("\"model\":\"gpt-5.5\""), std::string::npos);
  // A chat's event stream can be taken only once, and `events` already holds it.
  EXPECT_THROW(codex.events(*h), BrokenInvariant);
  // Read while the child still runs. The group is polled after the stop because its processes may
  // need a moment to disappear.
  auto pgid = h->child_process()->pgid;
  stop(h);
  EXPECT_TRUE(qz::testing::eventually([&] { return group_gone(pgid); }));
  // A second shutdown does nothing.
  stop(h);
}

// Follows one turn all the way: the prompt's blocks into the model request, the reply into items
// and deltas, and the usage into the turn's completion.
TEST_F(CodexCli, AStreamedTurnBecomesItemsDeltasUsageAndItsCompletion) {
  service.then(Svc::stream({Svc::reasoning("Thinking it over"), Svc::message("Hello from the stand-in")}));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("say hello"), text_block("second block")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  EXPECT_TRUE(turn.value().starts_with("t-"));
  auto seen = events.until(runtime, "turn_completed");
  EXPECT_EQ(count_with(seen, "{\"type\":\"turn_started\",\"turn\":\"" + turn.value() + "\"}"), 1u);
  EXPECT_EQ(count_with(seen, "\"type\":\"reasoning\",\"summary\":\"Thinking it over\""), 2u) << EventLog::joined(seen);
  EXPECT_GE(count_with(seen, "\"type\":\"item_delta\""), 2u);
  // Codex lays its deltas, its messages' starts and ends, its turn and status notes and its token usage out
  // as the reader's quick path expects them.
  for (std::size_t k = 0; k < events.all().size(); ++k) {
    const std::string& e = events.all()[k];
    if (e.find("\"type\":\"item_delta\"") != std::string::npos) {
      EXPECT_TRUE(adapter::read_exact_delta(events.raws()[k]).has_value()) << events.raws()[k];
    }
    if (e.find("\"type\":\"agent_message\"") != std::string::npos) {
      EXPECT_TRUE(adapter::read_exact_message_item(events.raws()[k]).has_value()) << events.raws()[k];
    }
    const std::string& raw = events.raws()[k];
    // Matching on the prefix `turn/` puts every turn notification through the reader, whichever
    // one it is.
    if (raw.starts_with("{\"method\":\"turn/") || raw.starts_with("{\"method\":\"thread/status/changed\"")) {
      EXPECT_TRUE(adapter::read_exact_turn_note(raw).has_value()) << raw;
    }
    if (raw.starts_with("{\"method\":\"thread/tokenUsage/updated\"")) {
      EXPECT_TRUE(adapter::read_exact_token_usage(raw).has_value()) << raw;
    }
  }
  EXPECT_EQ(
      count_with(seen,
                 "\"type\":\"agent_message\",\"content\":[{\"type\":\"text\",\"text\":\"Hello from the stand-in\"}]"),
      1u)
      << "completed with the whole text";
  EXPECT_EQ(count_with(seen, "user_message"), 0u) << "the daemon records the prompt itself";
  EXPECT_GE(count_with(seen, "\"type\":\"session_usage\""), 1u);
  EXPECT_NE(seen.back().find("\"usage\":{\"input\":100,\"output\":10,\"cached_input\":20,\"model\":\"gpt-5.5\"}"),
            std::string::npos)
      << seen.back();
  // The request carried both blocks, in order.
  auto turns = service.turns();
  // back() on an empty list would be undefined, so this has to stop the test.
  ASSERT_FALSE(turns.empty());
  auto body = turns.back().body;
  auto first = body.find("say hello");
  EXPECT_NE(first, std::string::npos);
  // Searching from where the first block was found checks the order as well. If the first is
  // absent, this search starts at npos and fails too.
  EXPECT_NE(body.find("second block", first), std::string::npos);
  // Cost on gpt-5.5: 60 input, 20 cached, 10 output tokens, estimated.
  auto usage_line = events.all();
  EXPECT_GE(count_with(usage_line, "\"cost_is_estimate\":true"), 1u);
  stop(h);
}

// One row of the approval table: what the model tries to do and how the request is answered, then
// what has to follow from it.
struct ApprovalCase {
  // Becomes part of the gtest name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Null leaves the mode out of the spec.
  const char* mode;  // the chat's approval mode
  bool patch;        // a patch, else a shell command
  ap::ApprovalDecision decision;
  // Whether the file exists once the turn is over.
  bool applied;
  const char* summary;
};

class CodexApprovals : public CodexCli, public ::testing::WithParamInterface<ApprovalCase> {};

// The model's reply asks for a command or a patch, Codex asks for approval, the test answers, and
// the turn has to end as the decision says, with the file made or not.
TEST_P(CodexApprovals, AreAskedOnceAndAnsweredAsDecided) {
  const auto& c = GetParam();
  // These names have to agree with the ones in the patch and the command below, or the check on
  // the file means nothing.
  const fs::path made = proj() / (c.patch ? "patched.txt" : "made.txt");
  if (c.patch)
    service.then(Svc::stream({Svc::patch("*** Begin Patch\n*** Add File: patched.txt\n+patched\n*** End Patch\n")}));
  else service.then(Svc::stream({Svc::shell("touch made.txt")}));
  // The closing text for the model request that follows the tool's outcome; allowed and denied
  // turns both go on to complete.
  service.then(Svc::text("done"));
  // A std::string can't be built from a null pointer, so null is turned into an empty optional
  // first.
  auto h = start(spec(c.mode ? std::optional<std::string>(c.mode) : std::nullopt));
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("go")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  auto seen = events.until(runtime, "approval_requested");
  const std::string& asked = seen.back();
  EXPECT_NE(asked.find(c.patch ? "\"type\":\"file_write\"" : "\"type\":\"command\""), std::string::npos) << asked;
  if (c.patch) EXPECT_NE(asked.find("patched.txt"), std::string::npos) << asked;
  else EXPECT_NE(asked.find("touch made.txt"), std::string::npos) << asked;
  // The approval names the turn that prompt() returned, which ties the request to its turn.
  EXPECT_NE(asked.find("\"turn\":\"" + turn.value() + "\""), std::string::npos);
  const std::string approval = approval_id(asked);
  ASSERT_FALSE(approval.empty()) << asked;
  auto answered = run(codex.respond(h, approval, c.decision));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  // Only cancelling ends the turn as failed. After a denial the model still gets to answer, so
  // that turn completes.
  auto rest =
      events.until(runtime, std::holds_alternative<ap::CancelTurn>(c.decision) ? "turn_failed" : "turn_completed");
  EXPECT_EQ(count_with(rest, "{\"type\":\"approval_resolved\",\"approval_id\":\"" + approval +
                                 "\",\"decision_summary\":\"" + c.summary + "\"}"),
            1u)
      << EventLog::joined(rest);
  // Checked after the turn's end, when an allowed action has been carried out and a refused one
  // can no longer happen.
  EXPECT_EQ(fs::exists(made), c.applied);
  // Answered once: a second answer finds nothing waiting.
  auto again = run(codex.respond(h, approval, c.decision));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "codex: no pending approval with id " + approval);
  stop(h);
}

// Commands are asked about with no mode set, while the patch rows set "untrusted". Each decision
// is paired with the summary that the resolved event has to carry.
INSTANTIATE_TEST_SUITE_P(
    Decisions, CodexApprovals,
    ::testing::Values(
        ApprovalCase{"command_allow_once", nullptr, false, ap::Allow{ap::OnceScope{}, {}}, true, "allow-once"},
        ApprovalCase{"command_allow_session", nullptr, false, ap::Allow{ap::SessionScope{}, {}}, true, "allow-session"},
        ApprovalCase{"command_deny", nullptr, false, ap::Deny{}, false, "deny"},
        ApprovalCase{"command_cancel_turn", nullptr, false, ap::CancelTurn{}, false, "cancel-turn"},
        ApprovalCase{"patch_allow_once", "untrusted", true, ap::Allow{ap::OnceScope{}, {}}, true, "allow-once"},
        ApprovalCase{"patch_allow_session", "untrusted", true, ap::Allow{ap::SessionScope{}, {}}, true,
                     "allow-session"},
        ApprovalCase{"patch_deny", "untrusted", true, ap::Deny{}, false, "deny"}),
    [](const auto& info) { return std::string(info.param.name); });

// What an allowed command's scope means to Codex: allowed for the session, the same command runs unasked in
// the next turn; allowed once, it is asked for again.
class CodexApprovalScopes : public CodexCli, public ::testing::WithParamInterface<bool> {};

// Runs the same command in two turns of one chat. The first is always asked about; the scope of
// that answer decides whether the second is.
TEST_P(CodexApprovalScopes, DecideWhetherTheSameCommandIsAskedAgain) {
  const bool session = GetParam();
  const ap::ApprovalDecision allow = session ? ap::Allow{ap::SessionScope{}, {}} : ap::Allow{ap::OnceScope{}, {}};
  const fs::path made = proj() / "made.txt";
  // Two replies for each turn: the command, then the closing text. The second command has a call
  // id of its own, so it counts as a new call and not as the first one again.
  service.then(Svc::stream({Svc::shell("touch made.txt")}));
  service.then(Svc::text("done"));
  service.then(Svc::stream({Svc::shell("touch made.txt", "call_again")}));
  service.then(Svc::text("done again"));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  ASSERT_TRUE(run(codex.prompt(h, {text_block("make it")})).ok());
  auto asked = events.until(runtime, "approval_requested");
  ASSERT_TRUE(run(codex.respond(h, approval_id(asked.back()), allow)).ok());
  events.until(runtime, "turn_completed");
  // Proves that the first command ran, and clears the file so that only the second run can account
  // for it at the end.
  ASSERT_TRUE(fs::remove(made));

  ASSERT_TRUE(run(codex.prompt(h, {text_block("make it again")})).ok());
  if (!session) {
    asked = events.until(runtime, "approval_requested");
    EXPECT_NE(asked.back().find("touch made.txt"), std::string::npos) << asked.back();
    ASSERT_TRUE(run(codex.respond(h, approval_id(asked.back()), allow)).ok());
  }
  auto seen = events.until(runtime, "turn_completed");
  // With the once scope, the second request was already taken by the until() above, so none may be
  // left in either case.
  EXPECT_EQ(count_with(seen, "approval_requested"), 0u) << EventLog::joined(seen);
  EXPECT_TRUE(fs::exists(made));
  stop(h);
}

INSTANTIATE_TEST_SUITE_P(Scopes, CodexApprovalScopes, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "session" : "once"); });

// Tries interrupting and steering with no turn first, where both are refused, and then on a turn
// that the gate keeps from finishing.
TEST_F(CodexCli, InterruptEndsTheRunningTurnAndSteeringNeedsOne) {
  qz::testing::StubGate gate;
  // The model's reply waits on the gate, so the turn can't finish before the test has steered and
  // interrupted it.
  service.then(Svc::stream({Svc::message("never seen")}, {}, [&] { gate.wait(); }));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto idle = run(codex.interrupt(h, false));
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().message(), "codex: no active turn to interrupt");
  auto steer_idle = run(codex.steer(h, {text_block("more")}));
  ASSERT_FALSE(steer_idle.ok());
  EXPECT_EQ(steer_idle.error().message(), "codex: no active turn to steer");
  auto turn = run(codex.prompt(h, {text_block("take your time")}));
  ASSERT_TRUE(turn.ok());
  events.until(runtime, "turn_started");
  // "turn_started" alone doesn't show that Codex has asked the model; this waits until the request
  // has reached the stub.
  ASSERT_TRUE(service.stub.wait_requests(1));
  // Steering joins the running turn.
  auto steered = run(codex.steer(h, {text_block("and also this")}));
  EXPECT_TRUE(steered.ok()) << steered.error().to_string();
  auto stopped = run(codex.interrupt(h, true));
  EXPECT_TRUE(stopped.ok()) << stopped.error().to_string();
  auto seen = events.until(runtime, "turn_failed");
  EXPECT_NE(seen.back().find("{\"type\":\"turn_failed\",\"turn\":\"" + turn.value() + "\",\"error\":\"interrupted\"}"),
            std::string::npos)
      << seen.back();
  // The reply's callback holds a reference to the local gate and may still be waiting on it, so it
  // has to be let go before the test returns.
  gate.open();
  stop(h);
}

TEST_F(CodexCli, LosingTheChildMidTurnFailsTheTurnAndARestartResumesTheThread) {
  qz::testing::StubGate gate;
  service.then(Svc::stream({Svc::message("never seen")}, {}, [&] { gate.wait(); }));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  // Copied out now, since the thread id is needed again after the child is gone.
  auto thread = *codex.harness_session_id(*h);
  auto turn = run(codex.prompt(h, {text_block("hold on")}));
  ASSERT_TRUE(turn.ok());
  events.until(runtime, "turn_started");
  ASSERT_TRUE(service.stub.wait_requests(1));
  // A negative pid signals the whole process group, so processes that Codex itself started die as
  // well.
  ASSERT_EQ(::kill(-static_cast<pid_t>(h->child_process()->pgid), SIGKILL), 0);
  const std::string reason = "codex app-server exited unexpectedly (stdout closed)";
  // The failure of the turn and the error notice both have to come before the state change,
  // because the search stops at the first one.
  auto seen = events.until(runtime, "state_changed");
  EXPECT_EQ(
      count_with(seen, "{\"type\":\"turn_failed\",\"turn\":\"" + turn.value() + "\",\"error\":\"" + reason + "\"}"), 1u)
      << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "{\"type\":\"notice\",\"level\":\"error\",\"message\":\"" + reason + "\"}"), 1u);
  EXPECT_NE(seen.back().find("idle"), std::string::npos);
  // With the child gone the stream itself has to end, where an interrupted turn leaves it open.
  events.drain(runtime);
  EXPECT_TRUE(events.ended());
  // A request on the dead link fails instead of waiting out its limit.
  auto late = run(codex.prompt(h, {text_block("anyone?")}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "codex process writer channel closed");
  gate.open();
  stop(h);

  // A new child picks the stored thread up by its id. The same id and a completed turn show that
  // the chat survived the loss.
  service.then(Svc::text("back again"));
  auto again = open(codex.resume(spec(), thread));
  ASSERT_TRUE(again);
  EventLog resumed(codex.events(*again));
  EXPECT_EQ(codex.harness_session_id(*again), thread);
  auto next = run(codex.prompt(again, {text_block("still there?")}));
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  auto done = resumed.until(runtime, "turn_completed");
  EXPECT_GE(count_with(done, "back again"), 1u);
  stop(again);
}

// A turn cut short while its answer streams, by an interrupt or by the loss of the child: the answer ends
// once, with what streamed, right before the turn's failure; an item that had ended is not ended again.
TEST_F(CodexCli, ATurnCutShortEndsItsOpenItemsBeforeItsFailure) {
  // `kill` chooses between killing the child and a plain interrupt; `error` is the reason the
  // failed turn has to give.
  struct Case {
    std::string name;
    bool kill;
    std::string error;
  };
  const std::vector<Case> cases = {{"interrupted", false, "interrupted"},
                                   {"child lost", true, "codex app-server exited unexpectedly (stdout closed)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz::testing::StubGate gate;
    // The reasoning item finishes, two pieces of the answer stream, and then the reply stalls with
    // the message still open.
    service.then(Svc::held({Svc::reasoning("Weighing it")}, {"Half of ", "the answer"}, [&] { gate.wait(); }));
    auto h = start(spec());
    ASSERT_TRUE(h);
    EventLog events(codex.events(*h));
    auto turn = run(codex.prompt(h, {text_block("answer slowly")}));
    ASSERT_TRUE(turn.ok()) << turn.error().to_string();
    // Waits for the second piece, so that both have arrived before the cut and the text of the
    // shortened answer is known.
    events.until(runtime, "the answer");
    if (c.kill) ASSERT_EQ(::kill(-static_cast<pid_t>(h->child_process()->pgid), SIGKILL), 0);
    else ASSERT_TRUE(run(codex.interrupt(h, false)).ok());
    events.until(runtime, "\"turn_failed\"");
    events.drain(runtime);
    // Opened before the checks, since a failing ASSERT would return from the test with the reply
    // still waiting on the gate.
    gate.open();
    const auto& seen = events.all();
    const auto all = EventLog::joined(seen);
    auto failed = std::find_if(seen.begin(), seen.end(),
                               [](const auto& e) { return e.find("\"turn_failed\"") != std::string::npos; });
    // The check below looks at the event just before the failure, so there has to be one.
    ASSERT_NE(failed, seen.begin());
    EXPECT_EQ(*failed, "{\"type\":\"turn_failed\",\"turn\":\"" + turn.value() + "\",\"error\":\"" + c.error + "\"}")
        << all;
    // The pieces "Half of " and "the answer" are joined into "Half of the answer", and the item
    // ends directly before the turn does.
    EXPECT_EQ(*(failed - 1),
              "{\"type\":\"item_completed\",\"item_id\":\"msg_held\",\"payload\":{\"type\":\"agent_message\","
              "\"content\":[{\"type\":\"text\",\"text\":\"Half of the answer\"}]}}")
        << all;
    EXPECT_EQ(count_with(seen, "{\"type\":\"item_completed\",\"item_id\":\"msg_held\""), 1u) << all;
    // The reasoning had ended before the cut, so ending the open items must not end it a second
    // time.
    EXPECT_EQ(count_with(seen, "{\"type\":\"item_completed\",\"item_id\":\"rs_1\""), 1u) << all;
    // Every item that was started has to be ended, however the turn stopped.
    EXPECT_EQ(count_with(seen, "\"item_started\""), count_with(seen, "\"item_completed\"")) << all;
    // Losing the child closes the event stream; after an interrupt the chat, and with it the
    // stream, goes on.
    EXPECT_EQ(events.ended(), c.kill);
    stop(h);
  }
}

// The steering text is sent while the first model request is held, so it can reach the model only
// in a later request of the same turn.
TEST_F(CodexCli, SteeringReachesTheModelWithinTheSameTurn) {
  qz::testing::StubGate gate;
  service.then(Svc::stream({Svc::message("first part")}, {}, [&] { gate.wait(); }));
  service.then(Svc::text("steered part"));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("begin")}));
  ASSERT_TRUE(turn.ok());
  ASSERT_TRUE(service.stub.wait_requests(1));
  auto steered = run(codex.steer(h, {text_block("and also this")}));
  ASSERT_TRUE(steered.ok()) << steered.error().to_string();
  // Opened only after the steering was accepted; otherwise the turn might complete before the text
  // could join it.
  gate.open();
  auto seen = events.until(runtime, "turn_completed");
  EXPECT_NE(seen.back().find("\"turn\":\"" + turn.value() + "\""), std::string::npos) << seen.back();
  // Two model requests, but one turn: steering must not start another.
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "steered part"), 1u) << EventLog::joined(seen);
  auto turns = service.turns();
  ASSERT_EQ(turns.size(), 2u);
  // The first request had left before the steering, so only the second may contain the text.
  EXPECT_EQ(turns[0].body.find("and also this"), std::string::npos);
  EXPECT_NE(turns[1].body.find("and also this"), std::string::npos);
  stop(h);
}

// The last `session_usage` of `seen`, parsed.
json::Value last_usage(const std::vector<std::string>& seen) {
  // Searches from the end, because usage is reported repeatedly and only the newest report holds
  // the current totals.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    if (it->starts_with("{\"type\":\"session_usage\"")) return json::parse(*it).value()["usage"];
  // Records the failure and hands back an empty object, so that the callers' value() lookups fall
  // back to their defaults.
  ADD_FAILURE() << "no session_usage in\n" << EventLog::joined(seen);
  return json::Value::object();
}

// Compares two counts: the usage in "turn_completed" covers that turn alone, while "session_usage"
// adds up over the whole chat.
TEST_F(CodexCli, EachTurnReportsItsOwnUsageWhileTheChatsTotalsGrow) {
  // The first three numbers come back in the events as input, cached input and output: 100, 20 and
  // 10 for the first turn.
  service.then(Svc::text("one", {100, 20, 10, 3}));
  service.then(Svc::text("two", {300, 50, 40, 5}));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  ASSERT_TRUE(run(codex.prompt(h, {text_block("first")})).ok());
  auto first = events.until(runtime, "turn_completed");
  EXPECT_NE(first.back().find("\"usage\":{\"input\":100,\"output\":10,\"cached_input\":20,\"model\":\"gpt-5.5\"}"),
            std::string::npos)
      << first.back();
  auto after_first = last_usage(first);
  ASSERT_TRUE(run(codex.prompt(h, {text_block("second")})).ok());
  auto second = events.until(runtime, "turn_completed");
  EXPECT_NE(second.back().find("\"usage\":{\"input\":300,\"output\":40,\"cached_input\":50,\"model\":\"gpt-5.5\"}"),
            std::string::npos)
      << second.back();
  auto after_second = last_usage(second);
  // 100 input + 10 output = 110. The cached 20 are part of the input and aren't added again.
  EXPECT_EQ(after_first.value("total_tokens", 0), 110);
  // The second turn adds 300 + 40 = 340, which makes 450 for the chat. Likewise the output is 10 +
  // 40 = 50 and the cached input 20 + 50 = 70.
  EXPECT_EQ(after_second.value("total_tokens", 0), 110 + 340);
  EXPECT_EQ(after_second.value("output_tokens", 0), 50);
  EXPECT_EQ(after_second.value("cache_read_tokens", 0), 70);
  EXPECT_GT(after_second.value("cost_usd", 0.0), after_first.value("cost_usd", 0.0));
  EXPECT_TRUE(after_second.value("cost_is_estimate", false));
  stop(h);
}

// Codex takes a turn/start while a turn runs into that turn: the prompt is answered with the running turn's
// id, and that turn is the one that ends.
TEST_F(CodexCli, APromptWhileATurnRunsJoinsThatTurn) {
  qz::testing::StubGate gate;
  service.then(Svc::stream({Svc::message("first part")}, {}, [&] { gate.wait(); }));
  service.then(Svc::text("joined part"));
  service.then(Svc::text("a turn of its own"));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto first = run(codex.prompt(h, {text_block("begin")}));
  ASSERT_TRUE(first.ok());
  // Takes the first turn's "turn_started" out of the way, which the later count of none depends
  // on.
  events.until(runtime, "turn_started");
  ASSERT_TRUE(service.stub.wait_requests(1));
  auto joined = run(codex.prompt(h, {text_block("one more thing")}));
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  // The second prompt gets the id of the turn that is already running, so a caller can't take the
  // answer as proof of a new turn.
  EXPECT_EQ(joined.value(), first.value());
  gate.open();
  auto seen = events.until(runtime, "turn_completed");
  EXPECT_NE(seen.back().find("{\"type\":\"turn_completed\",\"turn\":\"" + first.value() + "\""), std::string::npos)
      << EventLog::joined(seen);
  // The start of the first turn was read earlier, so one seen here would belong to a second turn.
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 0u) << EventLog::joined(seen);
  auto turns = service.turns();
  // The held request and the one that follows it; the joined prompt travels in the second, within
  // the same turn.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].body.find("one more thing"), std::string::npos);
  // The next prompt after the end starts a turn of its own, which steering and interrupting then follow.
  auto next = run(codex.prompt(h, {text_block("next")}));
  ASSERT_TRUE(next.ok());
  // Once the joined turn has ended, a prompt has to get a new id and not that of the finished
  // turn.
  EXPECT_NE(next.value(), first.value());
  seen = events.until(runtime, "turn_completed");
  EXPECT_EQ(count_with(seen, "{\"type\":\"turn_started\",\"turn\":\"" + next.value() + "\"}"), 1u)
      << EventLog::joined(seen);
  EXPECT_NE(seen.back().find("\"turn\":\"" + next.value() + "\""), std::string::npos) << seen.back();
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
