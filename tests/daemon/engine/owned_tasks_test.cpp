// Who owns the engine's tasks: its background loops hold it weakly and end with it; shutdown_all stops the
// loops and every chat's own tasks; an archived chat's tasks are stopped and refuse new ones.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

using namespace std::chrono_literals;

rt::awaitable<void> wait_forever(std::shared_ptr<rt::Notify> never) { co_await never->notified(); }

class OwnedTasksTest : public EngineTest {
 protected:
  OwnedTasksTest() {
    if (const char* v = std::getenv("QZ_IDLE_REAP_SECS")) saved_ = v;
    ::setenv("QZ_IDLE_REAP_SECS", "1", 1);  // the reaper's loop runs
  }
  ~OwnedTasksTest() override {
    if (saved_) ::setenv("QZ_IDLE_REAP_SECS", saved_->c_str(), 1);
    else ::unsetenv("QZ_IDLE_REAP_SECS");
  }

  void start_every_loop() {
    engine->limits().start(1h);
    engine->keep_awake().start(1h);
    engine->chats().start_reaper();
    engine->worktrees().start_put_away_sweep();
  }

  std::optional<std::string> saved_;
};

TEST_F(OwnedTasksTest, AnEngineWhoseLastUserLetGoEndsWithItsLoops) {
  auto hidden = load("s-hidden");
  hidden->update_meta([&](auto& m) {
    m.hidden_at = 5;  // put away: the start-up sweep has a chat to release
  });
  start_every_loop();
  std::weak_ptr<Engine> weak = engine;
  hidden.reset();
  engine.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(OwnedTasksTest, ShutdownStopsTheLoopsAndEveryChatsOwnTasks) {
  auto s = load("s-1");
  start_every_loop();
  auto never = std::make_shared<rt::Notify>();
  auto waiting = s->tasks.spawn(ex(), wait_forever(never));
  ASSERT_TRUE(waiting);
  auto e = engine;
  run([e]() -> rt::awaitable<void> {
    auto op = e->shutdown();
    co_await std::move(op);
  });
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(s->tasks.stopped());
  EXPECT_EQ(s->tasks.size(), 0u);
  // Nothing is left holding the engine.
  std::weak_ptr<Engine> weak = engine;
  e.reset();
  engine.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(OwnedTasksTest, AnArchivedChatsTasksAreStoppedAndABringUpAskedLaterStartsNothing) {
  auto s = load("s-1");
  auto never = std::make_shared<rt::Notify>();
  auto waiting = s->tasks.spawn(ex(), wait_forever(never));
  ASSERT_TRUE(archive_or_delete("archive", "s-1").ok());
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(s->tasks.stopped());
  EXPECT_EQ(s->tasks.size(), 0u);

  auto e = engine;
  auto late = run([e, s]() -> rt::awaitable<Result<LiveAdapter>> {
    auto op = e->chats().launcher().ensure_live("s-1", s);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(EngineError::from(late.error()).message, "session s-1 was archived or deleted while it was being resumed");
  EXPECT_EQ(s->tasks.size(), 0u);
}

}  // namespace
}  // namespace qz::engine::testing
