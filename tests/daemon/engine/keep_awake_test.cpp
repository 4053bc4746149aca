// The keep-awake task: which chats count as working, the task setups, the pass applied to the hold step by
// step on a scripted clock, the timer's firings, and the task itself.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

#include "daemon/engine/base/idle.hpp"
#include "core/db/settings.hpp"
#include "daemon/engine/fake_machine.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/setups.hpp"

namespace qz::engine::testing {
namespace {

using namespace std::chrono_literals;
using protocol::ids::SessionState;

// The fake harness whose background work the test switches on and off.
class BusyAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  bool busy_in_background(const adapters::Handle&) const override { return busy.load(); }
  std::atomic<bool> busy{false};
};

class KeepAwakeTest : public EngineTest {
 protected:
  KeepAwakeTest() {
    ::unsetenv("QZ_KEEP_AWAKE_RELEASE_SECS");
    engine->keep_awake().use_power(std::make_shared<power::Power>(std::make_shared<core::db::SettingStore>(db),
                                                                  KeepAwakeMode::while_agents_run, machine.platform()));
  }
  ~KeepAwakeTest() override { ::unsetenv("QZ_KEEP_AWAKE_RELEASE_SECS"); }

  void set_state(const SessionPtr& s, SessionState state) {
    s->update_meta([&](auto& m) { m.state = state; });
  }
  // Makes the chat live on a BusyAdapter.
  std::shared_ptr<BusyAdapter> live_busy(const std::string& id, const SessionPtr& s) {
    auto a = std::make_shared<BusyAdapter>(ex(), script("hang\n"));
    auto h = run([a]() -> rt::awaitable<Result<adapters::HandlePtr>> {
      auto op = a->start(adapters::SessionSpec{});
      auto r = co_await std::move(op);
      co_return r;
    });
    EXPECT_TRUE(h.ok());
    s->with_live([&](auto& slot) { slot = LiveAdapter{a, std::move(*h), "", std::nullopt, nullptr}; });
    (void)id;
    return a;
  }

  Machine machine;
};

TEST_F(KeepAwakeTest, WorkingMeansRunningOrBusyInTheBackground) {
  auto idle = load("s-idle");
  auto running = load("s-run");
  auto asking = load("s-ask");
  auto live = load("s-live");
  set_state(running, SessionState::running);
  set_state(asking, SessionState::requires_action);
  auto adapter = live_busy("s-live", live);

  EXPECT_FALSE(is_working(idle));
  EXPECT_TRUE(is_working(running));
  EXPECT_FALSE(is_working(asking));  // waiting for the user is not work
  EXPECT_FALSE(is_working(live));    // live and idle
  adapter->busy = true;
  EXPECT_TRUE(is_working(live));
  EXPECT_EQ(engine->keep_awake().keep_awake_pass(), 2u);
}

// Each step changes the chats, the task setups or the clock, then runs one pass.
TEST_F(KeepAwakeTest, PassesTakeAndReleaseTheHoldOnTheClock) {
  auto a = load("s-a");
  auto b = load("s-b");
  std::optional<SetupDone> setup;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::chrono::seconds advance;
    std::uint32_t running;
    bool holding;
  };
  const Step steps[] = {
      {"all idle: nothing to hold", [] {}, 0s, 0, false},
      {"a starts a turn", [&] { set_state(a, SessionState::running); }, 0s, 1, true},
      {"b too", [&] { set_state(b, SessionState::running); }, 5s, 2, true},
      {"both idle: the countdown starts",
       [&] {
         set_state(a, SessionState::idle);
         set_state(b, SessionState::idle);
       },
       5s, 0, true},
      {"60 s into the countdown", [] {}, 60s, 0, true},
      {"b asks the user: not work", [&] { set_state(b, SessionState::requires_action); }, 0s, 0, true},
      {"a works again: the countdown is off", [&] { set_state(a, SessionState::running); }, 5s, 1, true},
      {"idle again: a new countdown", [&] { set_state(a, SessionState::idle); }, 5s, 0, true},
      {"119 s later", [] {}, 119s, 0, true},
      {"120 s after the first idle pass: released", [] {}, 1s, 0, false},
      {"a task's setup runs with no chat working", [&] { setup.emplace(engine->worktrees().setup_running()); }, 5s, 1,
       true},
      {"the setup ends", [&] { setup.reset(); }, 5s, 0, true},
      {"a delay of 0 releases at once", [] { ::setenv("QZ_KEEP_AWAKE_RELEASE_SECS", "0", 1); }, 5s, 0, false},
      {"a delay that is no number is 120 s",
       [&] {
         ::setenv("QZ_KEEP_AWAKE_RELEASE_SECS", "soon", 1);
         set_state(a, SessionState::running);
       },
       5s, 1, true},
      {"idle", [&] { set_state(a, SessionState::idle); }, 5s, 0, true},
      {"not yet 120 s", [] {}, 119s, 0, true},
      {"120 s", [] {}, 1s, 0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    machine.now += step.advance;
    EXPECT_EQ(engine->keep_awake().keep_awake_pass(), step.running);
    auto status = engine->keep_awake().power().status();
    EXPECT_EQ(status.running, step.running);
    EXPECT_EQ(status.holding, step.holding);
  }
  EXPECT_EQ(machine.holds_taken, 3);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"keeping the machine awake", "running=1"}), 3u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"releasing the keep-awake hold"}), 3u);
}

TEST_F(KeepAwakeTest, ASetupCountNeverWrapsBelowZero) {
  auto counter = engine->worktrees().setup_running();
  EXPECT_EQ(counter, engine->worktrees().setup_counter());
  EXPECT_EQ(counter->load(), 1u);
  { SetupDone done(counter); }
  { SetupDone extra(counter); }
  EXPECT_EQ(counter->load(), 0u);
}

TEST(KeepAwakeTimer, FiresOnePeriodAfterTheLastOrAtOnceWhenLate) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{100s};
  struct Case {
    TP due, now, next;
  };
  const Case cases[] = {
      {t0, t0 + 1s, t0 + 5s},                       // a quick pass: one period after the due time, not after the pass
      {t0, t0 + 5s, t0 + 5s},                       // a pass of exactly one period
      {t0, t0 + 12s, t0 + 12s},                     // late: at once, missed firings are not caught up
      {TP::max() - 1s, TP::max() - 1s, TP::max()},  // no overflow
  };
  for (const auto& c : cases) EXPECT_EQ(power::next_firing(c.due, c.now, 5000ms), c.next);
  // After a late firing the next one comes a full period later.
  EXPECT_EQ(power::next_firing(t0 + 12s, t0 + 12s, 5000ms), t0 + 17s);
}

TEST_F(KeepAwakeTest, TheTaskAppliesTheCountFromItsFirstFiring) {
  auto s = load("s-1");
  set_state(s, SessionState::running);
  engine->keep_awake().start(1h);  // the first firing is immediate; no second one comes during the test
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!engine->keep_awake().power().status().holding && std::chrono::steady_clock::now() < deadline)
    run([]() -> rt::awaitable<void> { co_await rt::sleep_for(5ms); });
  EXPECT_TRUE(engine->keep_awake().power().status().holding);
  EXPECT_EQ(engine->keep_awake().power().status().running, 1u);
}

}  // namespace
}  // namespace qz::engine::testing
