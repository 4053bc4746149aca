// ACP prompt turns against the SDK agent: streamed text and thoughts, tool calls and plans as items, the
// turn's end and usage, the queue, cancellation and the agent's loss.

#include <signal.h>

#include "acp_sdk/acp_fixture.hpp"

namespace qz::adapters::agents::acp::testing {
namespace {

// Gives the index of the first event at or after `from` that holds `needle`. A miss records a
// failure without stopping the test and returns `v.size()`, one past the end, so a caller must
// compare it with the size before using it as an index.
std::size_t index_of(const std::vector<std::string>& v, const std::string& needle, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i].find(needle) != std::string::npos) return i;
  ADD_FAILURE() << "no event with " << needle << " in\n" << EventLog::joined(v);
  return v.size();
}

// The prompt text is a script, with steps split by semicolons, that tells the test agent what to
// send back. One turn thus covers a thought, split text, a tool call, a plan and usage.
TEST_F(AcpAgent, TurnStreamsTextThoughtsToolCallsAndUsageInOrder) {
  start("");
  const std::string turn = prompt("think:hmm;say:Hel;say:lo;tool:t1:execute:ls -la;tool_out:t1:file1;tool_done:t1;"
                                  "plan;say:done;usage");
  // Two characters of prefix and 36 more, the length of a hyphenated UUID. The assert comes first
  // because the id is spliced into the needles below, and an empty one would let them match other
  // turns.
  ASSERT_EQ(turn.size(), 38u);
  EXPECT_TRUE(turn.starts_with("t-"));
  auto ev = log->until(runtime, "\"type\":\"turn_completed\"");
  const std::vector<std::string> order = {
      R"("type":"state_changed","state":"running")",
      R"("type":"turn_started","turn":")" + turn,
      R"("type":"item_started")",  // reasoning
      R"("text":"hmm")",
      R"({"type":"reasoning","summary":"hmm")",
      R"("text":"Hel")",
      R"("text":"lo")",
      R"("content":[{"type":"text","text":"Hello"}])",
      R"("item_id":"t1","turn":")" + turn + R"(","payload":{"type":"command_exec","command":"ls -la")",
      R"("item_id":"t1","delta":{"type":"output","text":"file1"})",
      R"("type":"item_completed","item_id":"t1","payload":{"type":"command_exec","command":"ls -la","cwd":"","output":"file1","exit":0})",
      R"("item_id":"plan-)" + turn,
      R"("steps":[{"text":"read","status":"done"},{"text":"write","status":"active"}])",
      R"("text":"done")",
      R"("type":"session_usage")",
      R"("type":"turn_completed","turn":")" + turn + R"(","usage":{"input":10,"output":5,"cached_input":2)",
  };
  // The search goes on from the event just matched, not from the one after it, so the needles must
  // appear in non-decreasing order and neighbours may match the same event.
  std::size_t at = 0;
  for (const auto& needle : order) {
    at = index_of(ev, needle, at);
    // After a miss each later needle would be searched from the end and add a failure of its own,
    // hiding the first one.
    if (at == ev.size()) break;
  }
  // Idle is reported as an event of its own after the turn's completion, so it needs a second
  // wait.
  auto idle = log->until(runtime, R"("state":"idle")");
  EXPECT_EQ(count_with(ev, "\"turn_failed\""), 0u);
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // The whole params object is compared, so the text must arrive unchanged in one block, with no
  // further members.
  EXPECT_EQ(
      json::dump(prompts[0]),
      R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"think:hmm;say:Hel;say:lo;tool:t1:execute:ls -la;tool_out:t1:file1;tool_done:t1;plan;say:done;usage"}]})");
}

// The stop reason of the answer decides the turn's final event.
TEST_F(AcpAgent, StopReasonsAndErrorsEndTheTurn) {
  start("");
  struct Case {
    std::string script;
    std::string final_event;
  };
  // Running into a limit still completes the turn, while a refusal or a cancellation fails it with
  // the reason as the error. An unknown reason is quoted in the error, and text already streamed
  // does not keep an error answer from failing the turn.
  const std::vector<Case> cases = {
      {"stop:max_tokens", R"("type":"turn_completed")"},
      {"stop:max_turn_requests", R"("type":"turn_completed")"},
      {"stop:refusal", R"("type":"turn_failed","turn":"TURN","error":"refusal")"},
      {"stop:cancelled", R"("type":"turn_failed","turn":"TURN","error":"cancelled")"},
      {"stop:gave_up", R"("error":"unrecognized stopReason `gave_up`")"},
      {"say:partial;error:model overloaded",
       R"("error":"acp `session/prompt` returned an error: {\"code\":-32603,\"message\":\"model overloaded\")"},
  };
  for (const auto& c : cases) {
    const std::string turn = prompt(c.script);
    std::string want = c.final_event;
    // The turn id is known only once the prompt is accepted, so the table holds the four letters
    // `TURN` in its place. Cases without them are searched for as they stand.
    if (auto p = want.find("TURN"); p != std::string::npos) want.replace(p, 4, turn);
    // Waiting for idle keeps the cases apart. The first two both expect exactly one
    // `turn_completed`, which holds only because events of the earlier case are not returned
    // again.
    auto ev = log->until(runtime, R"("state":"idle")");
    EXPECT_EQ(count_with(ev, want), 1u) << c.script << "\n" << EventLog::joined(ev);
  }
}

TEST_F(AcpAgent, PromptsWhileATurnRunsQueueBehindIt) {
  start("");
  // The sleep holds the first turn open so that the second prompt finds it running.
  const std::string a = prompt("sleep:400;say:a");
  const std::string b = prompt("say:b");
  // One wait covers both turns: an idle event between them would end it early, and the second
  // turn's events would be absent from `ev`.
  auto ev = log->until(runtime, R"("state":"idle")");
  const auto a_done = index_of(ev, R"("type":"turn_completed","turn":")" + a);
  const auto b_start = index_of(ev, R"("type":"turn_started","turn":")" + b);
  EXPECT_LT(a_done, b_start);
  EXPECT_EQ(count_with(ev, R"("state":"running")"), 1u) << "the state stays running between queued turns";
  EXPECT_EQ(count_with(ev, R"("type":"turn_completed")"), 2u);
}

TEST_F(AcpAgent, InterruptCancelsTheRunningTurnAndOptionallyTheQueue) {
  start("");
  const std::string a = prompt("say:working;wait_cancel");
  const std::string b = prompt("say:never");
  // The text shows that the agent has the first prompt and is working on it, so the interrupt
  // meets a running turn.
  log->until(runtime, R"("text":"working")");
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, true)).ok());
  auto ev = log->until(runtime, R"("state":"idle")");
  EXPECT_EQ(count_with(ev, R"("type":"turn_failed","turn":")" + b + R"(","error":"cancelled")"), 1u);
  EXPECT_EQ(count_with(ev, R"("type":"turn_failed","turn":")" + a + R"(","error":"cancelled")"), 1u);
  EXPECT_EQ(count_with(ev, R"("type":"turn_started","turn":")" + b), 0u) << "a queued turn never starts";
  // Only the running turn is cancelled through the agent. The queued one is failed by the adapter,
  // and its prompt is never written, as the count of one below shows.
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 1u);
}

// A tracked prompt is handed over once its `session/prompt` request is written; a queued turn that is
// cancelled, or whose agent dies, never gets there, and its hand-over fails.
TEST_F(AcpAgent, TrackedPromptsAreHandedOverWhenWrittenAndLostWhenDroppedFirst) {
  start("");
  // Throws on failure because the fatal gtest asserts can only be used in functions returning
  // void, and this lambda returns the tracked prompt.
  auto track = [&](const std::string& script) {
    ContentBlocks blocks{protocol::items::ContentBlock(protocol::items::TextBlock{script})};
    auto r = rt::block_on(runtime, adapter().prompt_tracked(handle, std::move(blocks)));
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    EXPECT_TRUE(r->handed) << script;
    return std::move(r).value();
  };
  auto hand_over = [&](const TrackedPrompt& p) { return rt::block_on(runtime, p.handed()); };

  auto running = track("say:working;wait_cancel");
  EXPECT_TRUE(hand_over(running).ok());
  auto queued = track("say:never");
  // The hand-over is awaited in a task, since blocking on it here would keep the test from ever
  // reaching the interrupt that settles it.
  auto waiting = tasks.spawn(runtime.executor(), queued.handed());
  log->until(runtime, R"("text":"working")");
  EXPECT_EQ(received("session/prompt").size(), 1u);
  EXPECT_FALSE(waiting.is_finished()) << "a queued turn is not handed over while the one before it runs";
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, true)).ok());
  auto cancelled = rt::block_on(runtime, waiting.join());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "acp: the prompt never reached the agent");
  // The next prompts must find no turn running, or `exit` would be queued too.
  log->until(runtime, R"("state":"idle")");

  auto last = track("exit");
  auto behind = track("say:never");
  // Handed over means written, not answered: the agent dies on this prompt, yet its hand-over
  // succeeds, while the one queued behind it is lost.
  EXPECT_TRUE(hand_over(last).ok());
  auto lost = hand_over(behind);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "acp: the prompt never reached the agent");
  // The two are the first prompt and `exit`; neither `say:never` was sent.
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

TEST_F(AcpAgent, AgentLossFailsTheTurnAndEndsTheStream) {
  start("");
  const std::string turn = prompt("say:bye;tool:t9:read:notes;exit");
  auto ev = log->drain(runtime, 5s);
  EXPECT_TRUE(log->ended());
  EXPECT_EQ(count_with(ev, R"("type":"item_completed","item_id":"t9")"), 1u) << "open tool calls are completed";
  // The delimiter `~` is needed because the message ends in a parenthesis and a quote, which would
  // close a plain raw string.
  EXPECT_EQ(count_with(ev, R"("type":"turn_failed","turn":")" + turn +
                               R"~(","error":"acp agent exited unexpectedly (stdout closed)")~"),
            1u)
      << EventLog::joined(ev);
  EXPECT_EQ(
      count_with(ev, R"~("type":"notice","level":"error","message":"acp agent exited unexpectedly (stdout closed)")~"),
      1u);
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(ev.back().find(R"("type":"state_changed","state":"idle")"), std::string::npos) << EventLog::joined(ev);
  // Once the agent is gone a prompt is refused at once with an error instead of being queued.
  auto again =
      rt::block_on(runtime, adapter().prompt(handle, {protocol::items::ContentBlock(protocol::items::TextBlock{"x"})}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "acp agent is no longer running");
}

// An agent that dies between turns still leaves the chat reading idle, after the notice that says why.
TEST_F(AcpAgent, AgentLossBetweenTurnsReportsIdle) {
  start("");
  prompt("say:hi");
  log->until(runtime, R"("type":"turn_completed")");
  // SIGKILL can't be caught, so the agent gets no chance to say goodbye.
  ASSERT_EQ(::kill(static_cast<int>(handle->child_process()->pid), SIGKILL), 0);
  auto ev = log->drain(runtime, 5s);
  EXPECT_TRUE(log->ended());
  // With fewer than two events the unsigned `size() - 2` below would wrap around.
  ASSERT_GE(ev.size(), 2u) << EventLog::joined(ev);
  // The notice stands right before the last event, so that idle was reported after the loss and is
  // not the one left from the finished turn.
  EXPECT_NE(ev[ev.size() - 2].find(R"("type":"notice","level":"error")"), std::string::npos) << EventLog::joined(ev);
  EXPECT_NE(ev.back().find(R"("type":"state_changed","state":"idle")"), std::string::npos) << EventLog::joined(ev);
}

// Lines no agent should write (no jsonrpc member, answers to requests never sent, ids of the wrong type,
// text that is not JSON, unknown update kinds, malformed updates, unknown notifications and requests, a
// line of two megabytes) never stall the chat: the turn ends and the next one runs as usual.
TEST_F(AcpAgent, HostileLinesAreSkippedAndTheTurnGoesOn) {
  start("");
  prompt("say:before;hostile:2000000");
  auto ev = log->until(runtime, R"("type":"turn_completed")", 60s);
  EXPECT_EQ(count_with(ev, "brand_new_kind"), 0u);
  std::size_t big = 0;
  // Adds one for each completed item above 2000000 bytes, a size it reaches only if the long text
  // was neither cut nor split over several items.
  for (const auto& e : ev) big += e.find(R"("type":"item_completed")") != std::string::npos && e.size() > 2000000;
  EXPECT_EQ(big, 1u) << "the two-megabyte chunk arrives whole";
  prompt("say:again");
  auto more = log->until(runtime, R"("type":"turn_completed")");
  EXPECT_EQ(said(more, "again"), 1u);
  auto methods = agent_log();
  EXPECT_EQ(methods.back()["method"], "session/prompt") << "the agent is still served";
}

TEST_F(AcpAgent, SessionUpdatesSetTitleCommandsUsageAndPublishChangedOptions) {
  start("--config");
  EXPECT_EQ(count_with(start_events, R"({"type":"session_model","model":"fast"})"), 1u)
      << EventLog::joined(start_events);
  // An effort without a value is published as null, not left out.
  EXPECT_EQ(count_with(start_events, R"({"type":"session_effort","effort":null})"), 1u);
  prompt("title:  Fix the build  ;commands;commands;usage_update;config_update;mode_update:code");
  auto ev = log->until(runtime, R"("type":"turn_completed")");
  // The script puts two spaces on either side of the title, and they are trimmed.
  EXPECT_EQ(count_with(ev, R"({"type":"session_title","title":"Fix the build"})"), 1u);
  EXPECT_EQ(
      count_with(
          ev,
          R"({"type":"session_commands","commands":[{"name":"review","description":"Review","argument_hint":"file"}]})"),
      1u)
      << "an unchanged list is not published again";
  EXPECT_EQ(count_with(ev, R"("context_tokens":1200,"context_window":200000,"cost_usd":0.25)"), 1u)
      << EventLog::joined(ev);
  // The model was `fast` at the start, so `deep` is a change and gives one event; the effort stays
  // as it was and gives none.
  EXPECT_EQ(count_with(ev, R"({"type":"session_model","model":"deep"})"), 1u);
  EXPECT_EQ(count_with(ev, R"("type":"session_effort")"), 0u) << "only what changed is published";
  auto caps = adapter().capabilities(*handle);
  EXPECT_TRUE(caps.context_usage);
  EXPECT_EQ(caps.commands.size(), 1u);
}

}  // namespace
}  // namespace qz::adapters::agents::acp::testing
