/*
 * Checks how a list of events folds into transcript items, messages and a recovery summary. The
 * fold tests write payloads with small builders, let script number and time them, and compare the
 * outcome with literal values. The same lists also go through recovery_of, recovery_resume and
 * snapshot_of, which have to agree with the fold on what they share. The last two tests turn to
 * the JSON form of the stored records and to the checkpoint and snapshot of a log opened in a temp
 * folder.
 */
#include <algorithm>
#include <set>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

pe::EventPayload turn_started(std::string t) { return pe::TurnStarted{std::move(t)}; }
pe::EventPayload turn_completed(std::string t) { return pe::TurnCompleted{std::move(t), std::nullopt}; }
pe::EventPayload turn_failed(std::string t) { return pe::TurnFailed{std::move(t), "boom", std::nullopt}; }
// Empty text leaves the content list empty instead of adding an empty block. The streaming case
// relies on this: it starts with agent_msg(), and the deltas "Hel" and "lo" must end up equal to
// agent_msg("Hello"), one block rather than two.
pi::ItemPayload agent_msg(std::string text = "") {
  pi::AgentMessage m;
  if (!text.empty()) m.content.push_back(pi::TextBlock{std::move(text)});
  return m;
}
pi::ItemPayload user_msg(std::string text) { return pi::UserMessage{{pi::TextBlock{std::move(text)}}}; }
pi::ItemPayload command(std::string out = "") { return pi::CommandExec{"ls", "/", std::move(out), std::nullopt}; }
pi::ItemPayload reasoning() { return pi::Reasoning{"thinking", std::nullopt}; }
pe::EventPayload started(std::string id, std::string turn, pi::ItemPayload p) {
  return pe::ItemStarted{std::move(id), std::move(turn), std::move(p)};
}
pe::EventPayload completed(std::string id, pi::ItemPayload p) { return pe::ItemCompleted{std::move(id), std::move(p)}; }
pe::EventPayload text(std::string id, std::string t) {
  return pe::ItemDelta{std::move(id), pi::TextDelta{std::move(t)}};
}
pe::EventPayload output(std::string id, std::string t) {
  return pe::ItemDelta{std::move(id), pi::OutputDelta{std::move(t)}};
}
pe::EventPayload requested(std::string id) { return pe::ApprovalRequested{approval(std::move(id))}; }
pe::EventPayload resolved(std::string id) { return pe::ApprovalResolved{std::move(id), "allow-once"}; }
pe::EventPayload agent_message_event() {
  pe::AgentMessage m;
  m.text = "hello";
  return m;
}

// Events numbered 1.. in order, at_ms = 100 * seq.
std::vector<Event> script(std::vector<pe::EventPayload> payloads) {
  // Numbering starts at 1, so at_ms is never 0 and make_event's default time stays out of play. An
  // expected time can be read off the position in the list: the second event is at 200.
  std::vector<Event> out;
  std::uint64_t seq = 0;
  for (auto& p : payloads) {
    ++seq;
    out.push_back(make_event(seq, std::move(p), 100 * seq));
  }
  return out;
}

// A set makes the comparison independent of the order in which pending approvals are stored.
std::set<std::string> pending_ids(const SessionRecovery& r) {
  std::set<std::string> out;
  for (const auto& p : r.pending) out.insert(p.id);
  return out;
}

struct ItemExpect {
  std::string id;
  pi::ItemPayload payload;
  bool in_progress;
  // Set only by a completion event. An item whose turn ended has in_progress false and still no
  // value here, so the two fields are checked separately.
  std::optional<std::uint64_t> completed_at_ms;
  // Time of the first event that introduced the item, be it a start or a completion. A later start
  // keeps it: in the case that starts "a" at 200, completes it at 300 and starts it again at 400,
  // the values stay 200 and 300 while the payload becomes "again".
  std::uint64_t started_at_ms;
};

TEST(EventlogFold, ScriptTable) {
  struct Case {
    const char* name;
    std::vector<pe::EventPayload> events;
    // In order of first appearance, since the check goes by index.
    std::vector<ItemExpect> items;
    std::set<std::string> pending;
    // Seq of the last turn end or approval request, 0 if there was none. The end of a turn that is
    // not the current one counts too, and a resolution does not: in the approvals case the
    // repeated request for "a-2" is event 4, and the resolution after it leaves the value at 4.
    std::uint64_t attention_seq;
    // Time of the last event that counts as activity, which can lie before the last event. With a
    // turn end followed by four settings and agent events it stays at 100, whereas a notice as
    // third event moves it to 300.
    std::uint64_t last_at_ms;
    // Moved by a completed user message, not by one that has only started: the prompt completed at
    // 100 counts, and the one started at 200 does not.
    std::uint64_t last_prompt_at_ms;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}, {}, 0, 0, 0},
      {"streamed agent message in the current turn",
       {turn_started("t1"), started("a", "t1", agent_msg()), text("a", "Hel"), text("a", "lo")},
       {{"a", agent_msg("Hello"), true, std::nullopt, 200}},
       {},
       0,
       400,
       0},
      {"turn end clears in_progress",
       {turn_started("t1"), started("a", "t1", agent_msg()), text("a", "x"), turn_completed("t1")},
       {{"a", agent_msg("x"), false, std::nullopt, 200}},
       {},
       4,
       400,
       0},
      {"failed turn is an attention point too",
       {turn_started("t1"), started("a", "t1", agent_msg()), turn_failed("t1")},
       {{"a", agent_msg(), false, std::nullopt, 200}},
       {},
       3,
       300,
       0},
      {"end of another turn changes nothing",
       {turn_started("t1"), started("a", "t1", agent_msg()), turn_completed("t0")},
       {{"a", agent_msg(), true, std::nullopt, 200}},
       {},
       3,
       300,
       0},
      {"repeated turn_started keeps items in progress",
       {turn_started("t1"), started("a", "t1", agent_msg()), turn_started("t1")},
       {{"a", agent_msg(), true, std::nullopt, 200}},
       {},
       0,
       300,
       0},
      {"a new turn ends the old one's items",
       {turn_started("t1"), started("a", "t1", agent_msg()), turn_started("t2")},
       {{"a", agent_msg(), false, std::nullopt, 200}},
       {},
       0,
       300,
       0},
      {"item of another turn, or with no turn running, is not in progress",
       {started("a", "t1", agent_msg()), turn_started("t2"), started("b", "t1", agent_msg())},
       {{"a", agent_msg(), false, std::nullopt, 100}, {"b", agent_msg(), false, std::nullopt, 300}},
       {},
       0,
       300,
       0},
      {"deltas that do not fit change nothing",
       {turn_started("t1"), started("c", "t1", command()), text("c", "no"), started("a", "t1", agent_msg()),
        output("a", "no"), text("ghost", "no"), output("c", "out1"), output("c", "out2")},
       {{"c", command("out1out2"), true, std::nullopt, 200}, {"a", agent_msg(), true, std::nullopt, 400}},
       {},
       0,
       800,
       0},
      {"reasoning detail grows from nothing",
       {started("r", "t1", reasoning()), text("r", "a"), text("r", "b")},
       {{"r", pi::Reasoning{"thinking", std::string("ab")}, false, std::nullopt, 100}},
       {},
       0,
       300,
       0},
      {"text after a non-text block starts a new block",
       {started("u", "t1", pi::UserMessage{{pi::ImageBlock{"image/png", "AA=="}}}), text("u", "caption")},
       {{"u", pi::UserMessage{{pi::ImageBlock{"image/png", "AA=="}, pi::TextBlock{"caption"}}}, false, std::nullopt,
         100}},
       {},
       0,
       200,
       0},
      {"completion without a start, and a prompt",
       {completed("i-1", user_msg("do it")), started("u2", "t1", user_msg("not a prompt yet"))},
       {{"i-1", user_msg("do it"), false, 100, 100}, {"u2", user_msg("not a prompt yet"), false, std::nullopt, 200}},
       {},
       0,
       200,
       100},
      {"start after completion replaces the payload, stays completed",
       {turn_started("t1"), started("a", "t1", agent_msg("x")), completed("a", agent_msg("done")),
        started("a", "t1", agent_msg("again"))},
       {{"a", agent_msg("again"), false, 300, 200}},
       {},
       0,
       400,
       0},
      {"approvals: resolved, replaced, unknown",
       {requested("a-1"), requested("a-2"), resolved("a-1"), requested("a-2"), resolved("a-9")},
       {},
       {"a-2"},
       4,
       500,
       0},
      {"settings and agent life are not activity",
       {turn_completed("t1"), pe::SessionModel{"m"}, pe::AgentStarted{}, pe::AgentStopped{"idle"},
        pe::SessionEffort{std::nullopt}},
       {},
       {},
       1,
       100,
       0},
      {"a notice is activity", {turn_completed("t1"), pe::AgentStarted{}, pe::Notice{"info", "x"}}, {}, {}, 1, 300, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // script takes its list by value and moves from that copy, so the case itself stays intact.
    auto events = script(c.events);
    auto result = std::move(fold_events(events, true)).finish();
    // Has to be fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(result.items.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      SCOPED_TRACE(c.items[i].id);
      const auto& got = result.items[i];
      EXPECT_EQ(got.item_id, c.items[i].id);
      EXPECT_EQ(got.payload, c.items[i].payload) << qz::json::to_text(got.payload);
      EXPECT_EQ(got.in_progress, c.items[i].in_progress);
      EXPECT_EQ(got.completed_at_ms, c.items[i].completed_at_ms);
      EXPECT_EQ(got.started_at_ms, c.items[i].started_at_ms);
    }
    EXPECT_EQ(pending_ids(result.recovery), c.pending);
    EXPECT_EQ(result.recovery.attention_seq, c.attention_seq);
    EXPECT_EQ(result.recovery.last_at_ms, c.last_at_ms);
    EXPECT_EQ(result.recovery.last_prompt_at_ms, c.last_prompt_at_ms);
    // Every event advances event_seq, even those that change nothing else. As numbering starts at
    // 1, it equals the count, and is 0 for the empty script.
    EXPECT_EQ(result.recovery.event_seq, events.size());
    // Recovery alone gives the same summary and keeps no transcript.
    auto rec = EventLog::recovery_of(events);
    EXPECT_EQ(pending_ids(rec), c.pending);
    EXPECT_EQ(rec.attention_seq, c.attention_seq);
    EXPECT_EQ(rec.last_at_ms, c.last_at_ms);
  }
}

// Messages are kept apart from items, and items_before records where they belong: the agent
// message is event 4, after three items, hence 3 and a time of 400. The second completion of "a"
// updates the existing item instead of adding a fourth.
TEST(EventlogFold, MessagesAreNumberedAmongItems) {
  auto events = script({completed("a", agent_msg("1")), completed("b", agent_msg("2")), completed("c", agent_msg("3")),
                        agent_message_event(), pe::ReceptionChanged{true}, completed("a", agent_msg("1b"))});
  auto result = std::move(fold_events(events, true)).finish();
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0].items_before, 3u);
  EXPECT_EQ(result.messages[0].at_ms, 400u);
  EXPECT_TRUE(std::holds_alternative<pe::AgentMessage>(result.messages[0].payload));
  EXPECT_EQ(result.messages[1].payload, pe::EventPayload(pe::ReceptionChanged{true}));
  ASSERT_EQ(result.items.size(), 3u);  // "a" kept its place

  // Without items, nothing of the transcript is kept.
  auto bare = std::move(fold_events(events, false)).finish();
  EXPECT_TRUE(bare.items.empty());
  EXPECT_TRUE(bare.messages.empty());
}

// A summary built from the first 10 events and continued with the other 10 must equal one built
// from all 20. Approval requests fall at i = 1, 6, 11 and 16 with the ids a-1, a-0, a-2 and a-1.
// The resolution at i = 13 therefore meets a request made before the split, and the last request
// opens a-1 again, so the pending list must carry over correctly.
TEST(EventlogFold, RecoveryResumeEqualsWholeFold) {
  std::vector<pe::EventPayload> payloads;
  for (int i = 0; i < 20; ++i) {
    switch (i % 5) {
      case 0: payloads.push_back(turn_started("t" + std::to_string(i))); break;
      case 1: payloads.push_back(requested("a-" + std::to_string(i % 3))); break;
      case 2: payloads.push_back(completed("i-" + std::to_string(i), user_msg("p"))); break;
      case 3: payloads.push_back(i == 13 ? resolved("a-1") : pe::EventPayload(pe::SessionModel{"m"})); break;
      default: payloads.push_back(turn_completed("t" + std::to_string(i - 4))); break;
    }
  }
  auto events = script(payloads);
  std::vector<Event> head(events.begin(), events.begin() + 10), tail(events.begin() + 10, events.end());
  auto resumed = EventLog::recovery_resume(EventLog::recovery_of(head), tail);
  auto whole = EventLog::recovery_of(events);
  EXPECT_EQ(pending_ids(resumed), pending_ids(whole));
  // Rules out a match of two empty sets, which would prove nothing about pending approvals.
  EXPECT_FALSE(pending_ids(whole).empty());
  // Already compared as sets; clearing both lists lets the equality below cover the remaining
  // fields without demanding the same order.
  resumed.pending.clear();
  whole.pending.clear();
  EXPECT_EQ(resumed, whole);
  EXPECT_EQ(whole.event_seq, 20u);
}

// The events are the same both times and never end turn "t1", so the fold alone would leave "a" in
// progress. Only the session state in meta differs, and idle must override what the events
// suggest.
TEST(EventlogFold, SnapshotOfIdleSessionHasNothingInProgress) {
  auto events = script({turn_started("t1"), started("a", "t1", agent_msg())});
  protocol::session::SessionMeta meta;
  meta.id = "s1";
  meta.state = protocol::ids::SessionState::running;
  EXPECT_TRUE(EventLog::snapshot_of(meta, events).items[0].in_progress);
  meta.state = protocol::ids::SessionState::idle;
  auto snap = EventLog::snapshot_of(meta, events);
  EXPECT_FALSE(snap.items[0].in_progress);
  EXPECT_EQ(snap.meta, meta);
}

// Pins the exact key names and their order in the written text, then the reader's rules: an
// unknown key such as "x" is ignored, but the known ones are checked strictly.
TEST(EventlogFold, RecordForms) {
  LogCheckpoint cp{7, 900, 120};
  EXPECT_EQ(qz::json::to_text(cp), R"({"last_seq":7,"events_len":900,"ring_offset":120})");
  EXPECT_EQ(qz::json::from_text<LogCheckpoint>(R"({"last_seq":7,"events_len":900,"ring_offset":120,"x":1})").value(),
            cp);
  // In turn: a missing key, a repeated key, a negative number, a fraction and a null. Each must
  // fail the read instead of falling back to a default.
  for (const char* bad :
       {R"({"last_seq":7,"events_len":900})", R"({"last_seq":7,"last_seq":7,"events_len":1,"ring_offset":1})",
        R"({"last_seq":-1,"events_len":1,"ring_offset":1})", R"({"last_seq":1.5,"events_len":1,"ring_offset":1})",
        R"({"last_seq":null,"events_len":1,"ring_offset":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(qz::json::from_text<LogCheckpoint>(bad).ok());
  }
  SessionRecovery rec;
  rec.pending.push_back(approval("a-1"));
  rec.event_seq = 3;
  rec.attention_seq = 2;
  auto text = qz::json::to_text(rec);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"pending":[{"id":"a-1")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("event_seq":3,"last_at_ms":0,"last_prompt_at_ms":0,"attention_seq":2,"settings":{)"),
            std::string::npos)
      << text;
  EXPECT_EQ(qz::json::from_text<SessionRecovery>(text).value(), rec);
  rec.settings.title = protocol::events::SessionTitle{"t"};
  rec.settings.effort = protocol::events::SessionEffort{std::nullopt};  // set back to the default
  EXPECT_EQ(qz::json::from_text<SessionRecovery>(qz::json::to_text(rec)).value(), rec);
  // This text lacks attention_seq, and settings as well; the error has to mention attention_seq by
  // name.
  auto missing =
      qz::json::from_text<SessionRecovery>(R"({"pending":[],"event_seq":1,"last_at_ms":0,"last_prompt_at_ms":0})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("attention_seq"), std::string::npos);
}

// A new log has a checkpoint of zeros. After the appends it must hold the last seq, the length of
// the events file and the file offset of the oldest event still in the ring.
TEST(EventlogFold, CheckpointOfOpenLog) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(log->checkpoint(), (LogCheckpoint{0, 0, 0}));
  // Enough appends to push the oldest events out of the ring: if it starts at seq 7, it holds 1030
  // - 6 = 1024 events, and its first offset is no longer 0.
  for (int i = 0; i < 1030; ++i) EXPECT_TRUE(log->append(pe::Notice{"info", "x"}).ok());
  auto ring = log->ring_copy();
  EXPECT_EQ(log->checkpoint(), (LogCheckpoint{1030, log->events_len(), ring.offsets.front()}));

  // The snapshot of the whole log, through the file because the ring starts at 7.
  protocol::session::SessionMeta meta;
  auto snap = log->snapshot(meta);
  EXPECT_EQ(snap.recovery.event_seq, 1030u);
  // append takes no time argument, so the expected value is read back from the newest event in the
  // ring. It fits because a notice counts as activity.
  EXPECT_EQ(snap.recovery.last_at_ms, log->ring_copy().events.back().at_ms);
}

}  // namespace
}  // namespace qz::core::eventlog::testing
