// The idle reaper: its settings, passes over live chats with an injected wall clock (what counts as in
// use, when an idle harness is stopped), and the guarded idle stop and working test it relies on.

#include <cstdlib>
#include <functional>

#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/chats/reaper.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

using namespace std::chrono_literals;
using protocol::ids::SessionState;
using rt::testing::LogCapture;

TEST(ReaperSettings, IdleTimeAndTick) {
  struct Case {
    const char* env;
    std::uint64_t idle;
    std::chrono::milliseconds tick;
  };
  const Case cases[] = {
      {nullptr, 600, 60s},
      {"0", 0, 1s},
      {"word", 600, 60s},
      {"-5", 600, 60s},
      {"", 600, 60s},
      {"   ", 600, 60s},
      {"+", 600, 60s},
      {"1234567890123456789012345", 600, 60s},
      {"18446744073709551616", 600, 60s},
      {"18446744073709551615", UINT64_MAX, 60s},
      {"\xff", 600, 60s},
      {"9 0", 600, 60s},
      {" \t90 \n", 90, 22500ms},
      {"+90", 90, 22500ms},
      {"1", 1, 1s},
      {"3", 3, 1s},
      {"4", 4, 1s},
      {"5", 5, 1250ms},
      {"240", 240, 60s},
      {"241", 241, 60s},
  };
  for (const auto& c : cases) {
    const std::string shown = c.env ? c.env : "(unset)";
    const std::uint64_t idle = reaper::idle_secs(c.env);
    EXPECT_EQ(idle, c.idle) << shown;
    if (idle != 0) { EXPECT_EQ(reaper::tick(idle), c.tick) << shown; }
  }
}

// A collaboration state with a machine id, so children on this machine can be told apart.
struct MachineAccess final : turns::ChatReferenceAccess {
  std::optional<std::string> machine_id() const override { return "m-here"; }
  bool has_link(std::string_view) const override { return false; }
  Result<void> grant_reads(std::string_view, const std::vector<std::string>&) override { return ok(); }
};

struct ReaperServices : CollabPort {
  MachineAccess access;
  turns::ChatReferenceAccess& chat_access() override { return access; }
};

class ReaperTest : public EngineTest {
 public:
  // Reached by the case table's set-ups.
  using EngineTest::adapter;
  using EngineTest::engine;
  using EngineTest::load;

 protected:
  static constexpr std::uint64_t kIdleMs = 90'000;

  ReaperTest() {
    ports.collab = std::make_shared<ReaperServices>();
    auto opened = core::db::Db::open(dir.path() / "reaper.sqlite3");
    EXPECT_TRUE(opened.ok());
    db = *opened;
    Engine::Options options;
    options.wall_clock_ms = [this] { return clock.load(); };
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports), std::move(options));
  }
  ~ReaperTest() override { ::unsetenv("QZ_IDLE_REAP_SECS"); }

  // A loaded chat with a hanging harness, last used at `last_used`.
  SessionPtr live_chat(const std::string& id, std::uint64_t last_used = 1'000) {
    auto s = load(id);
    go_live(id, s, "hang\n");
    s->last_event_ms.store(last_used);
    return s;
  }
  void pass() {
    auto e = engine;
    run([e]() -> rt::awaitable<void> {
      auto op = e->chats().reap_idle(kIdleMs);
      co_await std::move(op);
    });
  }
  void stop_idle(const std::string& id, const SessionPtr& s) {
    auto e = engine;
    run([e, id, s]() -> rt::awaitable<void> {
      auto op = engine::stop_idle(id, s);
      co_await std::move(op);
    });
  }
  static bool is_live(const SessionPtr& s) { return s->live_copy().has_value(); }
  static void set_meta(const SessionPtr& s, const std::function<void(protocol::session::SessionMeta&)>& f) {
    s->update_meta(f);
  }

  std::atomic<std::uint64_t> clock{1'000};
};

TEST_F(ReaperTest, StopsAnIdleHarnessOnceTheIdleTimeHasPassed) {
  auto s = live_chat("s-1", 1'000);
  clock = 1'000 + kIdleMs - 1;
  pass();
  EXPECT_TRUE(is_live(s));
  EXPECT_EQ(s->last_event_ms.load(), 1'000u);

  clock = 1'000 + kIdleMs;
  pass();
  EXPECT_FALSE(is_live(s));
  EXPECT_EQ(LogCapture::get().count({"stopping an idle agent process; the next prompt resumes it", "session=s-1"}), 1u);
  // The chat stays loaded, to be resumed on its next use.
  EXPECT_TRUE(engine->chats().table().get_daemon_session("s-1"));

  // A clock that went back counts as no time passed; a chat that is not live is left alone.
  auto t = live_chat("s-2", clock + 5'000);
  pass();
  EXPECT_TRUE(is_live(t));
  EXPECT_EQ(s->last_event_ms.load(), 1'000u);
}

// Looking at a chat is no change of it: a pass that stops nothing leaves the listings' change count alone,
// so the next `session.list` still checks only the chats that moved, not all of them.
TEST_F(ReaperTest, APassThatStopsNothingCountsNoChange) {
  auto recent = live_chat("s-1", clock.load());
  auto resting = load("s-2");
  const std::uint64_t before = DaemonSession::changes();
  pass();
  EXPECT_TRUE(is_live(recent));
  EXPECT_FALSE(is_live(resting));
  EXPECT_EQ(DaemonSession::changes(), before);
}

TEST_F(ReaperTest, ChatsInUseAreKeptAndTheirIdleClockRestarts) {
  struct Case {
    std::string name;
    std::function<void(ReaperTest&, const std::string& id, const SessionPtr&)> setup;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ReaperTest&, const std::string&, const SessionPtr&) {}, false},
      {"running",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.state = SessionState::running; });
       },
       true},
      {"requires_action",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.state = SessionState::requires_action; });
       },
       true},
      {"pending approvals count",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.pending_approvals = 1; });
       },
       true},
      {"usage-limit wait",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.limit_wait = protocol::usage::LimitWait{}; });
       },
       true},
      {"active goal",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.goal = protocol::session::GoalInfo{"ship it", "active"}; });
       },
       true},
      {"paused goal",
       [](ReaperTest&, const std::string&, const SessionPtr& s) {
         set_meta(s, [](auto& m) { m.goal = protocol::session::GoalInfo{"ship it", "paused"}; });
       },
       false},
      {"approval waiting in the engine",
       [](ReaperTest& t, const std::string& id, const SessionPtr&) {
         protocol::approvals::ApprovalRequest req;
         req.id = "a-" + id;
         req.session = id;
         t.engine->approvals().book().put(req);
       },
       true},
      {"busy in the background",
       [](ReaperTest& t, const std::string&, const SessionPtr&) { t.adapter->set_busy(true); }, true},
      {"full subscription",
       [](ReaperTest& t, const std::string& id, const SessionPtr&) {
         auto [tx, rx] = rt::Mpsc<text::Line>::channel(64);
         t.engine->subs()->register_subscription("sub-" + id, id, false, 7, tx);
       },
       true},
      {"status-only subscription",
       [](ReaperTest& t, const std::string& id, const SessionPtr&) {
         auto [tx, rx] = rt::Mpsc<text::Line>::channel(64);
         t.engine->subs()->register_subscription("sub-" + id, id, true, 7, tx);
       },
       false},
      {"child on this machine at work",
       [](ReaperTest& t, const std::string& id, const SessionPtr&) {
         auto child = t.load(id + "-child");
         set_meta(child, [&](auto& m) {
           m.parent = protocol::session::ParentRef{"m-here", "here", id, "codex", "parent"};
           m.state = SessionState::running;
         });
       },
       true},
      {"child on another machine at work",
       [](ReaperTest& t, const std::string& id, const SessionPtr&) {
         auto child = t.load(id + "-child");
         set_meta(child, [&](auto& m) {
           m.parent = protocol::session::ParentRef{"m-away", "away", id, "codex", "parent"};
           m.state = SessionState::running;
         });
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s-" + std::to_string(++n);
    auto s = live_chat(id, 0);
    c.setup(*this, id, s);
    clock = 10 * kIdleMs;
    pass();
    EXPECT_EQ(is_live(s), c.kept) << c.name;
    if (c.kept) { EXPECT_EQ(s->last_event_ms.load(), clock.load()) << c.name; }
    adapter->set_busy(false);
    // The next case sees only its own chat.
    engine->approvals().book().clear();
    engine->chats().table().sessions().clear();
  }
}

TEST_F(ReaperTest, AParentBecomesEligibleOneIdleTimeAfterItsChildWentIdle) {
  auto parent = live_chat("s-p", 0);
  auto child = load("s-c");
  set_meta(child, [](auto& m) {
    m.parent = protocol::session::ParentRef{"m-here", "here", "s-p", "codex", "parent"};
    m.state = SessionState::running;
  });
  clock = 5 * kIdleMs;
  pass();
  ASSERT_TRUE(is_live(parent));

  set_meta(child, [](auto& m) { m.state = SessionState::idle; });
  clock = 6 * kIdleMs - 1;
  pass();
  EXPECT_TRUE(is_live(parent));
  clock = 6 * kIdleMs;
  pass();
  EXPECT_FALSE(is_live(parent));
}

TEST_F(ReaperTest, ReapingOffStartsNoTask) {
  ::setenv("QZ_IDLE_REAP_SECS", " 0 ", 1);
  engine->chats().start_reaper();
  EXPECT_EQ(LogCapture::get().count({"idle agent reaping is off (QZ_IDLE_REAP_SECS=0)"}), 1u);
}

TEST_F(ReaperTest, TheReaperTaskPassesAtOnceAndThenEveryTick) {
  // With the idle time of 1 s the first pass comes at once; the clock says that time is long over.
  ::setenv("QZ_IDLE_REAP_SECS", "1", 1);
  auto s = live_chat("s-1", 0);
  clock = 1'000'000;
  engine->chats().start_reaper();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (is_live(s) && std::chrono::steady_clock::now() < deadline)
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_FALSE(is_live(s));
}

TEST_F(ReaperTest, StopIdleStopsOnlyAnIdleUnusedHarness) {
  // Not live: nothing to do, and the locks are free afterwards.
  auto quiet = load("s-0");
  stop_idle("s-0", quiet);
  EXPECT_FALSE(is_live(quiet));
  EXPECT_FALSE(is_working(quiet));
  EXPECT_TRUE(SessionLocksForTests::live(*quiet).try_lock().has_value());
  EXPECT_TRUE(quiet->try_hold_turn().has_value());
  set_meta(quiet, [](auto& m) { m.state = SessionState::running; });
  EXPECT_TRUE(is_working(quiet));

  // Waiting for the user is not working, and not idle either.
  auto asking = live_chat("s-1");
  set_meta(asking, [](auto& m) { m.state = SessionState::requires_action; });
  EXPECT_FALSE(is_working(asking));
  stop_idle("s-1", asking);
  EXPECT_TRUE(is_live(asking));

  // Busy in the background: working, and not stopped.
  auto busy = live_chat("s-2");
  adapter->set_busy(true);
  EXPECT_TRUE(is_working(busy));
  stop_idle("s-2", busy);
  EXPECT_TRUE(is_live(busy));
  adapter->set_busy(false);

  // Another operation still holds the live adapter: the harness stays.
  auto used = live_chat("s-3");
  std::optional<LiveAdapter> held = used->live_copy();
  stop_idle("s-3", used);
  EXPECT_TRUE(is_live(used));
  held.reset();
  stop_idle("s-3", used);
  EXPECT_FALSE(is_live(used));
}

TEST_F(ReaperTest, StopIdleWaitsForTheTurnLock) {
  auto s = live_chat("s-1");
  auto turn = run([s]() -> rt::awaitable<rt::MutexGuard> {
    auto g = co_await s->hold_turn();
    co_return g;
  });
  auto e = engine;
  auto stopping = spawn(ex(), engine::stop_idle("s-1", s));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_TRUE(is_live(s));
  // The turn that held the lock left the chat running: the stop that follows finds it at work.
  set_meta(s, [](auto& m) { m.state = SessionState::running; });
  { auto released = std::move(turn); }
  run([stopping]() mutable -> rt::awaitable<void> { co_await stopping.join(); });
  EXPECT_TRUE(is_live(s));
}

}  // namespace
}  // namespace qz::engine::testing
