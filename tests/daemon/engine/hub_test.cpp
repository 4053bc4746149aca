// The event hub: what each kind of event does to the log, the chat's record, the session-list version and
// the database row; the approval filters; publication and the lag rule.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/engine/fixture.hpp"
#include "daemon/app/stores.hpp"
#include "support/rt/strand.hpp"

namespace qz::engine::testing {
namespace {

using protocol::ids::SessionState;
using protocol::session::SessionMeta;
namespace items = protocol::items;
namespace ap = protocol::approvals;

// Builds a command approval, the kind that auto mode answers by itself. The turn comes before the
// session here, while the fixture's command_approval takes the session first; both are strings, so
// swapped arguments would still compile.
ap::ApprovalRequest command_request(std::string id, std::string turn = "t1", std::string session = "s-1") {
  ap::ApprovalRequest r;
  r.id = std::move(id);
  r.session = std::move(session);
  r.turn = std::move(turn);
  r.subject = ap::CommandSubject{{"rm", "-rf", "x"}, "/"};
  return r;
}

// One event and its expected effects. The check gets the chat's record after the step and the last
// event in the log, which for a dropped event is one left by an earlier step.
struct Step {
  const char* name;
  ev::EventPayload payload;
  // True when the event takes exactly one new sequence number; false when the hub drops it and the
  // log stays as it was.
  bool logged;
  // True when the session-list version goes up by exactly one. It is independent of logging: a
  // delta or a notice is logged without touching the list.
  bool list;
  std::function<void(const SessionMeta&, const ev::Event*)> check = nullptr;
};

// Plays the steps in order on one chat, so each starts from what the earlier ones left. "same
// title" is dropped because "title trimmed" already stored that text, and "answered twice" because
// a-1 is already resolved. Moving or removing a step can change what later ones should expect.
TEST_F(EngineTest, EachKindHasItsEffects) {
  auto s = load("s-1");
  // Declared before the steps because the check of "issue linked" holds it by reference.
  const protocol::issues::IssueLink issue{protocol::issues::IssueProvider::github, "q/1", "https://x/1", "Bug",
                                          std::nullopt};
  const std::vector<Step> steps = {
      {"turn started", ev::TurnStarted{"t1"}, true, true,
       [](const SessionMeta& m, const ev::Event* e) {
         EXPECT_EQ(m.state, SessionState::running);
         EXPECT_EQ(m.last_activity_ms, e->at_ms);
       }},
      {"delta", ev::ItemDelta{"it", items::TextDelta{"he"}}, true, false},
      {"user message", ev::ItemCompleted{"i-1", items::UserMessage{{items::TextBlock{"hi"}}}}, true, true,
       [](const SessionMeta& m, const ev::Event* e) { EXPECT_EQ(m.last_prompt_ms, e->at_ms); }},
      {"agent message", ev::ItemCompleted{"it", items::AgentMessage{{items::TextBlock{"done"}}}}, true, false},
      {"approval asked", ev::ApprovalRequested{command_request("a-1")}, true, true,
       [](const SessionMeta& m, const ev::Event* e) {
         EXPECT_EQ(m.pending_approvals, 1u);
         // Being asked moves the attention mark to this very event. Four events were logged before
         // it in this test, so both sides are 5.
         EXPECT_EQ(m.attention_seq, e->seq);
       }},
      {"approval answered", ev::ApprovalResolved{"a-1", "allow-once"}, true, true,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_EQ(m.pending_approvals, 0u); }},
      {"answered twice", ev::ApprovalResolved{"a-1", "allow-once"}, false, false},
      {"never asked", ev::ApprovalResolved{"a-9", "deny"}, false, false},
      {"title trimmed", ev::SessionTitle{" \u00a0Fix the bug\n"}, true, true,
       [](const SessionMeta& m, const ev::Event* e) {
         // The leading no-break space goes too, so trimming covers more than ASCII blanks.
         EXPECT_EQ(m.title, "Fix the bug");
         // The logged event carries the trimmed title as well, so the log and the record agree.
         EXPECT_EQ(std::get<ev::SessionTitle>(e->payload).title, "Fix the bug");
       }},
      {"same title", ev::SessionTitle{"Fix the bug "}, false, false},
      {"blank title", ev::SessionTitle{" \n\t"}, false, false},
      {"issue removed while none", ev::SessionIssue{std::nullopt}, false, false},
      {"issue linked", ev::SessionIssue{issue}, true, true,
       [&](const SessionMeta& m, const ev::Event*) { EXPECT_EQ(m.issue, issue); }},
      {"same issue", ev::SessionIssue{issue}, false, false},
      {"model", ev::SessionModel{"m2"}, true, true,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_EQ(m.model, "m2"); }},
      {"limit", ev::SessionLimit{protocol::usage::LimitWait{.resets_at_ms = 5}}, true, true,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_EQ(m.limit_wait->resets_at_ms, 5u); }},
      // Ended here: a turn end would end it with an event of its own.
      {"limit over", ev::SessionLimit{std::nullopt}, true, true,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_FALSE(m.limit_wait); }},
      {"notice", ev::Notice{"warn", "slow"}, true, false},
      {"stopped", ev::AgentStopped{"crashed"}, true, false,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_EQ(m.stopped_reason, "crashed"); }},
      {"started again", ev::AgentStarted{}, true, false,
       [](const SessionMeta& m, const ev::Event*) { EXPECT_FALSE(m.stopped_reason); }},
      {"turn done", ev::TurnCompleted{"t1", std::nullopt}, true, true,
       [](const SessionMeta& m, const ev::Event* e) {
         EXPECT_EQ(m.state, SessionState::idle);
         // The mark moves again, from the approval's 5 to the turn's end, the fifteenth logged
         // event.
         EXPECT_EQ(m.attention_seq, e->seq);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto before_seq = s->log->last_seq();
    auto before_version = engine->subs()->list_version();
    hub(s, step.payload);
    EXPECT_EQ(s->log->last_seq(), before_seq + (step.logged ? 1 : 0));
    EXPECT_EQ(engine->subs()->list_version(), before_version + (step.list ? 1 : 0));
    auto events = logged(s);
    // Points into the local copy of the log, which has to stay alive until the check has run.
    const ev::Event* last = events.empty() ? nullptr : &events.back();
    auto meta = s->meta_copy();
    // The record's last sequence number must keep pace with the log; forking a chat is refused
    // when the two differ.
    if (step.logged) { EXPECT_EQ(meta.last_seq, last->seq); }
    if (step.check) step.check(meta, last);
  }
  EXPECT_EQ(s->last_agent_message(), "done");
  // The row follows the record for the kinds the session list shows.
  auto row = core::db::SessionStore(db).get_session("s-1");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->title, "Fix the bug");
  EXPECT_EQ((*row)->state, SessionState::idle);
  EXPECT_EQ((*row)->model, "m2");
  // Resolving a-1 also took it out of the approval book, and the unknown a-9 added nothing.
  EXPECT_TRUE(engine->approvals().book().size() == 0);
}

// In auto mode a command approval is answered at the harness and leaves no trace in the log,
// neither request nor resolution. Without a live harness, or for a question, the request is logged
// and waits as in any other mode.
TEST_F(EngineTest, AutoModeAnswersCommandApprovalsOnceAndLogsNeither) {
  auto s = load("s-1", "auto");
  // No live harness: kept as pending.
  hub(s, ev::ApprovalRequested{command_request("a-0")});
  EXPECT_EQ(s->meta_copy().pending_approvals, 1u);
  // Clears a-0, so that nothing is pending when the first state change arrives below.
  hub(s, ev::ApprovalResolved{"a-0", "deny"});

  // The script expects the answer to a-1, then hangs so that the harness stays live; its exit
  // would add events to the log compared below.
  go_live("s-1", s, "expect \"op\":\"respond\".*\"id\":\"a-1\".*\"allow\"\nhang\n");
  hub(s, ev::StateChanged{SessionState::requires_action});  // nothing pending: dropped
  hub(s, ev::ApprovalRequested{command_request("a-1")});
  ap::ApprovalRequest question = command_request("a-2");
  // A question needs a choice from the user, so auto mode has no answer to give.
  question.subject = ap::QuestionSubject{"Which?", {"a", "b"}};
  hub(s, ev::ApprovalRequested{question});
  hub(s, ev::StateChanged{SessionState::requires_action});  // a question waits: kept
  hub(s, ev::ApprovalResolved{"a-1", "allow-once"});
  // Lets work still queued on the runtime finish before the log and the sent operations are read.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  // The first two entries are a-0, asked and denied before the harness was live. The others are
  // the question a-2 and the state change it justified; a-1 is absent.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"approval_requested", "approval_resolved", "approval_requested",
                                                "state_changed"}));
  EXPECT_EQ(s->meta_copy().pending_approvals, 1u);
  auto sent = adapter->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The answer allows this one command and grants nothing lasting.
  EXPECT_NE(sent[0].find(R"("decision":{"type":"allow","scope":{"type":"once"})"), std::string::npos) << sent[0];
  // The note that a-1 was auto-answered is used up when its resolution arrives, so the count
  // returns to zero.
  EXPECT_EQ(engine->approvals().book().auto_answered_count(), 0u);
}

TEST_F(EngineTest, PublishesPresentedCopiesAndDetachesALaggingSubscriber) {
  struct Presenting : PresentationPort {
    void present_item(items::ItemPayload& item) override {
      if (auto* a = std::get_if<items::AgentMessage>(&item)) a->content = {items::TextBlock{"presented"}};
    }
  };
  // Ports are handed over at creation, so the fixture's engine is replaced by one built with this
  // port. The chat must be loaded afterwards, because load uses the current db and engine.
  ports.presentation = std::make_shared<Presenting>();
  db = *core::db::Db::open(dir.path() / "other.sqlite3");
  engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
  auto s = load("s-1");
  // Room for a single line and no reader until the end, so this subscriber falls behind; the other
  // channel can hold every line of the test.
  auto [slow_tx, slow_rx] = rt::Mpsc<text::Line>::channel(1);
  auto [fast_tx, fast_rx] = rt::Mpsc<text::Line>::channel(4096);
  engine->subs()->register_subscription("slow", "s-1", false, 1, slow_tx);
  engine->subs()->register_subscription("fast", "s-1", false, 2, fast_tx);
  hub(s, ev::ItemCompleted{"it", items::AgentMessage{{items::TextBlock{"as logged"}}}});
  // The log keeps the producer's form; subscribers get the presented copy.
  EXPECT_NE(logged(s)[0].to_json().find("as logged"), std::string::npos);
  std::optional<std::string> first;
  // Delivery may lag behind the hub call, hence the polling. Taking this line here also keeps it
  // out of the later count.
  eventually([&] {
    auto l = fast_rx.try_recv();
    if (l) first = l->str();
    return first.has_value();
  });
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("presented"), std::string::npos);
  for (int i = 0; i < 70; ++i) hub(s, ev::Notice{"info", std::to_string(i)});
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  // The slow subscriber is gone and the fast one remains: lag costs the subscriber that lags, not
  // its neighbours.
  EXPECT_EQ(engine->subs()->size(), 1u);
  const std::string lagged = R"({"method":"detached","params":{"subscription_id":"slow","reason":"lagged"}})";
  std::vector<std::string> slow;
  eventually([&] {
    while (auto l = slow_rx.try_recv()) slow.push_back(l->str());
    // The detach message must be the last line received, with nothing published after it.
    return !slow.empty() && slow.back() == lagged;
  });
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ(slow.back(), lagged);
  std::size_t fast_count = 0;
  eventually([&] {
    while (fast_rx.try_recv()) ++fast_count;
    return fast_count >= 70;
  });
  // The wait ends at 70 or more, while this demands exactly the 70 notices, so a line delivered
  // twice fails here.
  EXPECT_EQ(fast_count, 70u);
}

TEST_F(EngineTest, GeneratedTitleIsDroppedOnceTheUserChoseOne) {
  auto s = load("s-1");
  auto e = engine;
  auto title = [&](std::string t) {
    run([e, s, t]() -> rt::awaitable<void> {
      // The final true marks the title as generated. Titles sent through the plain hub helper
      // count as the user's choice.
      auto op = e->chats().hub().on_event_inner("s-1", s, ev::SessionTitle{t}, std::nullopt, true);
      co_await std::move(op);
    });
  };
  title("Generated");
  EXPECT_EQ(s->meta_copy().title, "Generated");
  hub(s, ev::SessionTitle{"Mine"});
  title("Generated again");
  EXPECT_EQ(s->meta_copy().title, "Mine");
  // Two title events, "Generated" and "Mine"; the late generated one is not logged either.
  EXPECT_EQ(kinds(s).size(), 2u);
}

// Notes, for each event it is shown, whether it is shown on a step of the watched chat's queue.
class QueueWitness : public ChatObserver {
 public:
  // Must be called before the chat's first event: until then there is no queue to compare with and
  // events are noted as false.
  void watch(const SessionPtr& s) {
    std::lock_guard l(m_);
    queue_ = s->serial;
  }
  bool on_event(const std::string&, const ev::Event& event) override {
    // Events arrive on runtime threads while the test thread reads the list, so both go through
    // the lock.
    std::lock_guard l(m_);
    seen_.emplace_back(event.payload.kind(), queue_ && rt::running_on(*queue_));
    return false;
  }
  std::vector<std::pair<std::string, bool>> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::optional<rt::Executor> queue_;
  std::vector<std::pair<std::string, bool>> seen_;
};

// Whoever sends a chat an event (its harness's pump, a client's setting, the user's message, a title
// offered, an event of another part), it is applied on the chat's queue.
TEST_F(EngineTest, EveryEventIsAppliedOnItsChatsQueue) {
  auto witness = std::make_shared<QueueWitness>();
  ports.observers = {witness};
  db = *core::db::Db::open(dir.path() / "other.sqlite3");
  engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
  auto s = load("s-1");
  // Set before the harness starts, since its pump begins sending events at once.
  witness->watch(s);
  go_live("s-1", s,
          "send {\"type\":\"turn_started\",\"turn\":\"t1\"}\n"
          "send {\"type\":\"approval_requested\",\"request\":{\"id\":\"a-1\",\"session\":\"s-1\",\"turn\":\"t1\","
          "\"subject\":{\"type\":\"command\",\"argv\":[\"ls\"],\"cwd\":\"/\"},\"reason\":null,\"suggestions\":[],"
          "\"extras\":null}}\n"
          "send {\"type\":\"turn_completed\",\"turn\":\"t1\",\"usage\":null}\n");
  // Without this wait the notice below could land among the harness's events, and the expected
  // order would not be fixed.
  wait_pump();
  hub(s, ev::Notice{"info", "from another part"});
  auto e = engine;
  // Each call is awaited before the next begins, which fixes the order of the last events.
  run([e, s]() -> rt::awaitable<void> {
    auto offered = e->chats().hub().on_event_inner("s-1", s, ev::SessionTitle{"Offered"}, std::nullopt, true);
    co_await std::move(offered);
    auto titled = e->chats().hub().set_title("s-1", "Chosen");
    auto t = co_await std::move(titled);
    EXPECT_TRUE(t.ok());
    auto linked =
        e->chats().hub().set_issue("s-1", protocol::issues::IssueLink{protocol::issues::IssueProvider::github, "q/1",
                                                                      "https://x/1", "Bug", std::nullopt});
    auto l = co_await std::move(linked);
    EXPECT_TRUE(l.ok());
    auto said = e->chats().hub().log_user_message("s-1", s, {protocol::items::TextBlock{"hello"}});
    co_await std::move(said);
  });
  // The approval_resolved entry is not in the script: a-1 was never answered, and the daemon
  // closes it itself. The two titles are the offered one and then the chosen one, which differ, so
  // neither is dropped as a repeat.
  const std::vector<std::pair<std::string, bool>> on_queue = {{"turn_started", true},   {"approval_requested", true},
                                                              {"turn_completed", true}, {"approval_resolved", true},
                                                              {"agent_stopped", true},  {"notice", true},
                                                              {"session_title", true},  {"session_title", true},
                                                              {"session_issue", true},  {"item_completed", true}};
  EXPECT_EQ(witness->seen(), on_queue);
  EXPECT_EQ(s->meta_copy().title, "Chosen");
}

}  // namespace
}  // namespace qz::engine::testing
