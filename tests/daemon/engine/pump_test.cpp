// The event pump against the scripted fake harness: order of events, approvals retired at their turn's end
// and at the process's exit, the stop reason, and a superseded pump.

#include "common/file_size_limit.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/engine/sink_adapter.hpp"

namespace qz::engine::testing {
namespace {

// A subscriber whose writer waits for lines, as a connection's does: it keeps what it gets and counts its
// wake-ups (a wake-up takes every line queued by then, as the writer does for one write).
struct WaitingSubscriber {
  std::mutex m;
  std::vector<std::string> lines;
  int wakes = 0;
  std::size_t size() {
    std::lock_guard g(m);
    return lines.size();
  }
};

std::shared_ptr<WaitingSubscriber> subscribe(rt::TaskGroup& tasks, const EnginePtr& engine, const rt::Executor& ex,
                                             std::string id, bool status_only, std::uint64_t conn,
                                             std::string chat = "s-1") {
  auto seen = std::make_shared<WaitingSubscriber>();
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(4096);
  engine->subs()->register_subscription(std::move(id), std::move(chat), status_only, conn, tx);
  tasks.spawn(ex, [seen, rx = std::move(rx)]() mutable -> rt::awaitable<void> {
    while (auto line = co_await rx.recv()) {
      std::lock_guard g(seen->m);
      ++seen->wakes;
      seen->lines.push_back(std::move(*line).take());
      while (auto more = rx.try_recv()) seen->lines.push_back(std::move(*more).take());
    }
  });
  return seen;
}

ev::EventPayload delta(int i) { return ev::ItemDelta{"a", protocol::items::TextDelta{"w" + std::to_string(i)}}; }

const char* kApproval =
    R"({"type":"approval_requested","request":{"id":"$ID","session":"s-1","turn":"$TURN","subject":{"type":"command","argv":["ls"],"cwd":"/"},"reason":null,"suggestions":[],"extras":null}})";

std::string approval_line(std::string id, std::string turn) {
  std::string s = kApproval;
  s.replace(s.find("$ID"), 3, id);
  s.replace(s.find("$TURN"), 5, turn);
  return s;
}

TEST_F(EngineTest, PumpRetiresApprovalsAndRecordsWhyTheHarnessStopped) {
  auto s = load("s-1");
  ASSERT_TRUE(core::db::ProcessStore(db).record_process("s-1", 4242, 4242, "h", 1).ok());
  go_live("s-1", s,
          "send {\"type\":\"turn_started\",\"turn\":\"t0\"}\n"
          "send " +
              approval_line("a-old", "t0") +
              "\n"
              "send {\"type\":\"turn_failed\",\"turn\":\"t0\",\"error\":\"x\"}\n"
              "send {\"type\":\"turn_started\",\"turn\":\"t1\"}\n"
              "send " +
              approval_line("a-1", "t1") +
              "\n"
              "send " +
              approval_line("a-2", "t9") +
              "\n"
              "send {\"type\":\"turn_completed\",\"turn\":\"t1\",\"usage\":null}\n"
              "send {\"type\":\"notice\",\"level\":\"error\",\"message\":\"first failure\"}\n"
              "send {\"type\":\"notice\",\"level\":\"error\",\"message\":\"out of memory\"}\n"
              "exit 1\n");
  wait_pump();
  EXPECT_EQ(kinds(s),
            (std::vector<std::string>{"turn_started", "approval_requested", "turn_failed", "approval_resolved",
                                      "turn_started", "approval_requested", "approval_requested", "turn_completed",
                                      "approval_resolved", "notice", "notice", "approval_resolved", "agent_stopped"}));
  auto events = logged(s);
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[3].payload),
            (ev::ApprovalResolved{"a-old", "expired (its turn ended before it was answered)"}));
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[8].payload),
            (ev::ApprovalResolved{"a-1", "expired (its turn ended before it was answered)"}));
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[11].payload),
            (ev::ApprovalResolved{"a-2", "expired (its process exited)"}));
  EXPECT_EQ(std::get<ev::AgentStopped>(events[12].payload).reason, "out of memory");
  // The harness's own lines are kept beside the events.
  EXPECT_NE(qz::testing::read_file(engine->chats().table().session_dir("s-1") / "raw.jsonl").find("\"turn\":\"t1\""),
            std::string::npos);
  auto meta = s->meta_copy();
  EXPECT_EQ(meta.pending_approvals, 0u);
  EXPECT_EQ(meta.stopped_reason, "out of memory");
  EXPECT_FALSE(s->live_copy());
  EXPECT_EQ(adapter->stops(), 1);
  EXPECT_TRUE(engine->approvals().book().size() == 0);
}

TEST_F(EngineTest, PumpWithoutErrorNoticeGivesTheDefaultReason) {
  auto s = load("s-1");
  go_live("s-1", s, "send {\"type\":\"notice\",\"level\":\"warn\",\"message\":\"meh\"}\n");
  wait_pump();
  auto events = logged(s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::AgentStopped>(events[1].payload).reason, "the agent process exited");
}

TEST_F(EngineTest, SupersededPumpLeavesTheNewHarnessAlone) {
  auto s = load("s-1");
  go_live("s-1", s, "expect go\nsend {\"type\":\"turn_started\",\"turn\":\"t1\"}\n");
  auto old_pump = pump;
  auto old_adapter = adapter;
  auto old_live = *s->live_copy();
  auto newer = go_live("s-1", s, "hang\n");  // replaces the slot
  ASSERT_TRUE(old_adapter->write_for_test(old_live.handle, "go").ok());
  run([old_pump]() mutable -> rt::awaitable<void> { co_await old_pump.join(); });
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"turn_started"}));
  ASSERT_TRUE(s->live_copy());
  EXPECT_EQ(s->live_copy()->handle, newer.handle);
  EXPECT_EQ(old_adapter->stops(), 1);
}

// A burst found whole in the harness's stream reaches subscribers whose writers wait for lines: each line
// once and in order, a run of lines per wake-up, also when the burst ends in an event the hub drops, and
// for a subscription offered only some of the burst's events.
TEST_F(EngineTest, PumpBurstsReachWaitingSubscribersWhole) {
  auto s = load("s-1");
  auto all = subscribe(tasks_, engine, ex(), "all", false, 1);
  auto status = subscribe(tasks_, engine, ex(), "status", true, 2);
  // Across several held runs, the last one short.
  constexpr int kDeltas = 3 * kHeldRun + 5;
  std::vector<ev::EventPayload> burst{ev::TurnStarted{"t1"}};
  for (int i = 0; i < kDeltas; ++i) burst.push_back(delta(i));
  burst.push_back(ev::ApprovalResolved{"nobody-asked", "allowed"});
  auto harness = go_live_on_sink(tasks_, ex(), engine, "s-1", s, burst);
  ASSERT_TRUE(eventually([&] { return all->size() >= kDeltas + 1 && status->size() >= 1; }));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  std::lock_guard g(all->m);
  ASSERT_EQ(all->lines.size(), static_cast<std::size_t>(kDeltas + 1));
  for (int i = 0; i <= kDeltas; ++i)
    EXPECT_NE(all->lines[static_cast<std::size_t>(i)].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos)
        << i;
  EXPECT_NE(all->lines.back().find("w" + std::to_string(kDeltas - 1)), std::string::npos);
  EXPECT_LE(all->wakes * 4, kDeltas);
  std::lock_guard h(status->m);
  ASSERT_EQ(status->lines.size(), 1u);
  EXPECT_NE(status->lines[0].find("turn_started"), std::string::npos);
  EXPECT_EQ(kinds(s).size(), static_cast<std::size_t>(kDeltas + 1));
}

// A subscription that falls behind in the middle of a run is detached once, as "lagged", and gets nothing
// after that; the run's other subscriber still gets every line once and in order.
TEST_F(EngineTest, ASubscriberLaggingInsideARunIsDetachedOnceAndTheOtherGetsTheWholeRun) {
  auto s = load("s-1");
  auto all = subscribe(tasks_, engine, ex(), "all", false, 1);
  // Its connection takes one line and is never read: the subscription's backlog fills within a run.
  auto [slow_tx, slow_rx] = rt::Mpsc<text::Line>::channel(1);
  engine->subs()->register_subscription("slow", "s-1", false, 2, slow_tx);
  constexpr int kDeltas = 2 * kHeldRun;
  std::vector<ev::EventPayload> burst;
  for (int i = 0; i < kDeltas; ++i) burst.push_back(delta(i));
  auto harness = go_live_on_sink(tasks_, ex(), engine, "s-1", s, burst);
  ASSERT_TRUE(eventually([&] { return all->size() >= kDeltas; }));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_EQ(engine->subs()->size(), 1u);
  {
    std::lock_guard g(all->m);
    ASSERT_EQ(all->lines.size(), static_cast<std::size_t>(kDeltas));
    for (int i = 0; i < kDeltas; ++i)
      EXPECT_NE(all->lines[static_cast<std::size_t>(i)].find("\"seq\":" + std::to_string(i + 1) + ","),
                std::string::npos)
          << i;
  }
  const std::string lagged = R"({"method":"detached","params":{"subscription_id":"slow","reason":"lagged"}})";
  std::vector<std::string> slow;
  ASSERT_TRUE(eventually([&] {
    while (auto l = slow_rx.try_recv()) slow.push_back(l->str());
    return !slow.empty() && slow.back() == lagged;
  }));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  while (auto l = slow_rx.try_recv()) slow.push_back(l->str());
  EXPECT_EQ(std::count(slow.begin(), slow.end(), lagged), 1);
  EXPECT_EQ(slow.back(), lagged);
  EXPECT_LT(slow.size(), static_cast<std::size_t>(kDeltas));
}

// Deltas of a burst go to the log in runs, broken wherever another kind of event comes between them: each
// kind of burst reaches the log and the subscriber whole and in order, numbered one after the other.
TEST_F(EngineTest, PumpRunsOfDeltasKeepTheBurstsOrder) {
  const std::vector<std::vector<ev::EventPayload>> bursts{
      {delta(0), delta(1), ev::Notice{"warn", "between"}, delta(2), delta(3)},
      {ev::Notice{"warn", "first"}, delta(0), ev::Notice{"warn", "second"}, delta(1), ev::Notice{"warn", "last"}},
      {delta(0), ev::ApprovalResolved{"nobody-asked", "allowed"}, delta(1)},
  };
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    SCOPED_TRACE(b);
    const std::string id = "s-run-" + std::to_string(b);
    auto s = load(id);
    auto seen = subscribe(tasks_, engine, ex(), "all", false, 10 + b, id);
    auto harness = go_live_on_sink(tasks_, ex(), engine, id, s, bursts[b]);
    std::vector<std::string> want;
    for (const auto& p : bursts[b])
      if (!std::holds_alternative<ev::ApprovalResolved>(p)) want.emplace_back(p.kind());
    ASSERT_TRUE(eventually([&] { return seen->size() >= want.size(); }));
    EXPECT_EQ(kinds(s), want);
    std::lock_guard g(seen->m);
    ASSERT_EQ(seen->lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NE(seen->lines[i].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << seen->lines[i];
      EXPECT_NE(seen->lines[i].find("\"type\":\"" + want[i] + "\""), std::string::npos) << seen->lines[i];
    }
  }
}

// A pump stopped in the middle of a run still lets the lines it held go, the line of the event it stopped
// in included.
TEST_F(EngineTest, AnAbortedPumpLetsItsHeldLinesGo) {
  struct Case {
    std::vector<ev::EventPayload> burst;  // stops at the row write after turn_started
    std::size_t logged;
  };
  const std::vector<Case> cases{
      {{ev::TurnStarted{"t1"}, delta(0)}, 1},
      {{delta(0), delta(1), ev::TurnStarted{"t1"}, delta(2)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    auto id = "s-" + std::to_string(c.logged);
    auto s = load(id);
    auto seen = subscribe(tasks_, engine, ex(), "all", false, c.logged, id);
    std::unique_lock row(SessionLocksForTests::row(*s));
    auto harness = go_live_on_sink(tasks_, ex(), engine, id, s, c.burst);
    ASSERT_TRUE(eventually([&] { return kinds(s).size() == c.logged; }));
    // The abort lands at the pump's next suspension, which is the row write held here: only once the pump
    // has ended may the row go, or the pump would take the next event before the abort reached it.
    harness.pump.abort();
    EXPECT_TRUE(eventually([&] { return harness.pump.is_finished(); }));
    EXPECT_TRUE(eventually([&] { return seen->size() == c.logged; }));
    row.unlock();
    std::lock_guard g(seen->m);
    ASSERT_EQ(seen->lines.size(), c.logged);
    EXPECT_NE(seen->lines.back().find("turn_started"), std::string::npos);
  }
}

// A turn whose events the disk refused (here a file-size limit) shows no gap: what was refused reached no
// one, and the turn's end is preceded by a notice saying how many were dropped and why. The next turn
// says nothing of them.
TEST_F(EngineTest, ATurnWhoseEventsTheDiskRefusedEndsSayingSo) {
  auto s = load("s-1");
  auto seen = subscribe(tasks_, engine, ex(), "all", false, 1);
  const auto events_path = engine->chats().table().session_dir("s-1") / "events.jsonl";
  // Each delta is larger than what is left; the notice and the turn's end fit.
  const std::string big(4000, 'w');
  std::vector<ev::EventPayload> burst{ev::TurnStarted{"t1"}};
  for (int i = 0; i < 5; ++i) burst.push_back(ev::ItemDelta{"a", protocol::items::TextDelta{big}});
  burst.push_back(ev::TurnCompleted{"t1", std::nullopt});
  std::optional<SinkHarness> harness;
  {
    qz::testing::FileSizeLimit full(std::filesystem::file_size(events_path) + 1500);
    harness = go_live_on_sink(tasks_, ex(), engine, "s-1", s, burst);
    ASSERT_TRUE(eventually([&] {
      const auto k = kinds(s);
      return !k.empty() && k.back() == "turn_completed";
    }));
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  }
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"turn_started", "notice", "turn_completed"}));
  const auto events = logged(s);
  const auto& notice = std::get<ev::Notice>(events[1].payload);
  EXPECT_EQ(notice.level, "error");
  EXPECT_TRUE(notice.message.starts_with("5 of this turn's events could not be written to the chat's log and were "
                                         "dropped: appending to " +
                                         events_path.string()))
      << notice.message;
  {
    std::lock_guard g(seen->m);
    ASSERT_EQ(seen->lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NE(seen->lines[i].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << seen->lines[i];
  }

  for (auto p : std::vector<ev::EventPayload>{ev::TurnStarted{"t2"}, delta(0), ev::TurnCompleted{"t2", std::nullopt}})
    harness->sink.emit(std::move(p), {});
  ASSERT_TRUE(eventually([&] { return kinds(s).size() == 6; }));
  const auto all = kinds(s);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"turn_started", "item_delta", "turn_completed"}));
}

// A chat a client still holds when the daemon stops goes after the runtime: its queue, which its pump and
// its usage ran on, touches nothing of the stopped runtime as it goes.
TEST_F(EngineTest, AChatLetGoAfterTheRuntimeStoppedGoesCleanly) {
  auto s = load("s-1");
  ev::UsageInfo usage;
  usage.total_tokens = 10;
  usage.input_tokens = 10;
  auto harness = go_live_on_sink(tasks_, ex(), engine, "s-1", s, {ev::TurnStarted{"t1"}, ev::SessionUsage{usage}});
  ASSERT_TRUE(eventually([&] { return kinds(s).size() == 2; }));
  EXPECT_EQ(s->meta_copy().usage->total_tokens, 10u);
  std::weak_ptr<DaemonSession> chat = s;
  runtime_.reset();
  engine.reset();
  harness.pump = {};
  s.reset();
  EXPECT_TRUE(chat.expired());
}

TEST_F(EngineTest, UserMessagesAndDetach) {
  auto s = load("s-1");
  run([e = engine, s]() -> rt::awaitable<void> {
    auto none = e->chats().hub().log_user_message("s-1", s, {});
    co_await std::move(none);
    auto some = e->chats().hub().log_user_message("s-1", s, {protocol::items::TextBlock{"hello"}});
    co_await std::move(some);
  });
  auto events = logged(s);
  ASSERT_EQ(events.size(), 1u);
  const auto& item = std::get<ev::ItemCompleted>(events[0].payload);
  EXPECT_TRUE(item.item_id.starts_with("i-") && text::is_uuid(item.item_id.substr(2))) << item.item_id;
  EXPECT_EQ(item.payload,
            protocol::items::ItemPayload(protocol::items::UserMessage{{protocol::items::TextBlock{"hello"}}}));
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(4);
  engine->subs()->register_subscription("x", "s-1", false, 3, tx);
  engine->chats().hub().detach(3, "unknown");
  EXPECT_EQ(engine->subs()->size(), 1u);
  engine->chats().hub().detach(3, "x");
  EXPECT_EQ(engine->subs()->size(), 0u);
}

}  // namespace
}  // namespace qz::engine::testing
