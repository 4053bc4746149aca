// The event pump against the scripted fake harness: order of events, approvals retired at their turn's end
// and at the process's exit, the stop reason, and a superseded pump.

#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

// A subscriber whose writer waits for lines, as a connection's does; it keeps what it gets.
struct WaitingSubscriber {
  std::mutex m;
  std::vector<std::string> lines;
  std::size_t size() {
    std::lock_guard g(m);
    return lines.size();
  }
};

std::shared_ptr<WaitingSubscriber> subscribe(const EnginePtr& engine, const rt::Executor& ex, std::string id,
                                             bool status_only, std::uint64_t conn) {
  auto seen = std::make_shared<WaitingSubscriber>();
  auto [tx, rx] = rt::Mpsc<std::string>::channel(4096);
  engine->subs->register_subscription(std::move(id), "s-1", status_only, conn, tx);
  rt::spawn(ex, [seen, rx = std::move(rx)]() mutable -> rt::awaitable<void> {
    while (auto line = co_await rx.recv()) {
      std::lock_guard g(seen->m);
      seen->lines.push_back(std::move(*line));
    }
  });
  return seen;
}

std::string delta_line(int i) {
  return "send {\"type\":\"item_delta\",\"item_id\":\"a\",\"delta\":{\"type\":\"text\",\"text\":\"w" +
         std::to_string(i) + "\"}}\n";
}

const char* kApproval = R"({"type":"approval_requested","request":{"id":"$ID","session":"s-1","turn":"$TURN","subject":{"type":"command","argv":["ls"],"cwd":"/"},"reason":null,"suggestions":[],"extras":null}})";

std::string approval(std::string id, std::string turn) {
  std::string s = kApproval;
  s.replace(s.find("$ID"), 3, id);
  s.replace(s.find("$TURN"), 5, turn);
  return s;
}

TEST_F(EngineTest, PumpRetiresApprovalsAndRecordsWhyTheHarnessStopped) {
  auto s = load("s-1");
  ASSERT_TRUE(engine->db->record_process("s-1", 4242, 4242, "h", 1).ok());
  go_live("s-1", s,
          "send {\"type\":\"turn_started\",\"turn\":\"t0\"}\n"
          "send " + approval("a-old", "t0") + "\n"
          "send {\"type\":\"turn_failed\",\"turn\":\"t0\",\"error\":\"x\"}\n"
          "send {\"type\":\"turn_started\",\"turn\":\"t1\"}\n"
          "send " + approval("a-1", "t1") + "\n"
          "send " + approval("a-2", "t9") + "\n"
          "send {\"type\":\"turn_completed\",\"turn\":\"t1\",\"usage\":null}\n"
          "send {\"type\":\"notice\",\"level\":\"error\",\"message\":\"first failure\"}\n"
          "send {\"type\":\"notice\",\"level\":\"error\",\"message\":\"out of memory\"}\n"
          "exit 1\n");
  wait_pump();
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"turn_started", "approval_requested", "turn_failed", "approval_resolved",
                                                "turn_started", "approval_requested", "approval_requested",
                                                "turn_completed", "approval_resolved", "notice", "notice",
                                                "approval_resolved", "agent_stopped"}));
  auto events = logged(s);
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[3].payload),
            (ev::ApprovalResolved{"a-old", "expired (its turn ended before it was answered)"}));
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[8].payload),
            (ev::ApprovalResolved{"a-1", "expired (its turn ended before it was answered)"}));
  EXPECT_EQ(std::get<ev::ApprovalResolved>(events[11].payload), (ev::ApprovalResolved{"a-2", "expired (its process exited)"}));
  EXPECT_EQ(std::get<ev::AgentStopped>(events[12].payload).reason, "out of memory");
  // The harness's own lines are kept beside the events.
  EXPECT_NE(qz::testing::read_file(engine->session_dir("s-1") / "raw.jsonl").find("\"turn\":\"t1\""), std::string::npos);
  auto meta = s->meta_copy();
  EXPECT_EQ(meta.pending_approvals, 0u);
  EXPECT_EQ(meta.stopped_reason, "out of memory");
  EXPECT_FALSE(s->live_copy());
  EXPECT_EQ(adapter->stops(), 1);
  EXPECT_TRUE(engine->approvals.empty());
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

// A burst from the harness reaches subscribers whose writers wait for lines: whole, in order, each line once,
// also when the burst ends in an event the hub drops and the harness then goes quiet, and for a
// subscription offered only some of the burst's events.
TEST_F(EngineTest, PumpBurstsReachWaitingSubscribersWhole) {
  auto s = load("s-1");
  auto all = subscribe(engine, ex(), "all", false, 1);
  auto status = subscribe(engine, ex(), "status", true, 2);
  constexpr int kDeltas = 100;
  std::string text = "send {\"type\":\"turn_started\",\"turn\":\"t1\"}\n";
  for (int i = 0; i < kDeltas; ++i) text += delta_line(i);
  text += "send {\"type\":\"approval_resolved\",\"approval_id\":\"nobody-asked\",\"decision_summary\":\"allowed\"}\n";
  text += "hang\n";
  // The turn lock held while the harness writes, so the pump finds the whole burst queued.
  auto turn = run([s]() -> rt::awaitable<rt::MutexGuard> {
    auto guard = co_await s->turn_lock.lock();
    co_return guard;
  });
  go_live("s-1", s, text);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  turn.unlock();
  ASSERT_TRUE(eventually([&] { return all->size() >= kDeltas + 1 && status->size() >= 1; }));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  std::lock_guard g(all->m);
  ASSERT_EQ(all->lines.size(), static_cast<std::size_t>(kDeltas + 1));
  for (int i = 0; i <= kDeltas; ++i)
    EXPECT_NE(all->lines[static_cast<std::size_t>(i)].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << i;
  EXPECT_NE(all->lines.back().find("w" + std::to_string(kDeltas - 1)), std::string::npos);
  std::lock_guard h(status->m);
  ASSERT_EQ(status->lines.size(), 1u);
  EXPECT_NE(status->lines[0].find("turn_started"), std::string::npos);
  EXPECT_EQ(kinds(s).size(), static_cast<std::size_t>(kDeltas + 1));
}

// A pump stopped in the middle of a burst still lets the lines it held go.
TEST_F(EngineTest, AnAbortedPumpLetsItsHeldLinesGo) {
  auto s = load("s-1");
  auto all = subscribe(engine, ex(), "all", false, 1);
  std::string text = delta_line(0) + delta_line(1) + "send {\"type\":\"turn_started\",\"turn\":\"t1\"}\n" +
                     delta_line(2) + "hang\n";
  auto turn = run([s]() -> rt::awaitable<rt::MutexGuard> {
    auto guard = co_await s->turn_lock.lock();
    co_return guard;
  });
  go_live("s-1", s, text);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The row write after turn_started waits for this lock: the pump stops there, holding that event's line.
  std::unique_lock row(s->row_mutex);
  turn.unlock();
  ASSERT_TRUE(eventually([&] { return kinds(s).size() == 3; }));
  pump.abort();
  EXPECT_TRUE(eventually([&] { return all->size() == 3; }));
  row.unlock();
  std::lock_guard g(all->m);
  ASSERT_EQ(all->lines.size(), 3u);
  EXPECT_NE(all->lines[2].find("turn_started"), std::string::npos);
}

TEST_F(EngineTest, UserMessagesAndDetach) {
  auto s = load("s-1");
  run([e = engine, s]() -> rt::awaitable<void> {
    auto none = e->log_user_message("s-1", s, {});
    co_await std::move(none);
    auto some = e->log_user_message("s-1", s, {protocol::items::TextBlock{"hello"}});
    co_await std::move(some);
  });
  auto events = logged(s);
  ASSERT_EQ(events.size(), 1u);
  const auto& item = std::get<ev::ItemCompleted>(events[0].payload);
  EXPECT_TRUE(item.item_id.starts_with("i-") && text::is_uuid(item.item_id.substr(2))) << item.item_id;
  EXPECT_EQ(item.payload, protocol::items::ItemPayload(protocol::items::UserMessage{{protocol::items::TextBlock{"hello"}}}));
  auto [tx, rx] = rt::Mpsc<std::string>::channel(4);
  engine->subs->register_subscription("x", "s-1", false, 3, tx);
  engine->detach(3, "unknown");
  EXPECT_EQ(engine->subs->size(), 1u);
  engine->detach(3, "x");
  EXPECT_EQ(engine->subs->size(), 0u);
}

}  // namespace
}  // namespace qz::engine::testing
