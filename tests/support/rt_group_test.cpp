// TaskGroup: owned tasks, their stop (async, blocking, by destruction) and the refusal after it.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rt_fixture.hpp"

namespace qz::rt::testing {
namespace {

// Counts the tasks that reached their wait and the frames that ended, however they ended.
struct Tally {
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  std::atomic<int> completed{0};  // ended by the release, not by an abort
};

struct EndMark {
  explicit EndMark(std::shared_ptr<Tally> t) : t(std::move(t)) {}
  ~EndMark() { ++t->ended; }
  std::shared_ptr<Tally> t;
};

// Waits until `release` is notified, unless aborted first.
awaitable<void> wait_for_release(std::shared_ptr<Tally> tally, std::shared_ptr<Notify> release) {
  EndMark mark(tally);
  ++tally->waiting;
  co_await release->notified();
  ++tally->completed;
}

// Starts `n` tasks of `group` waiting for `release` and returns once all of them wait.
void start_waiting(TaskGroup& group, const Executor& ex, const std::shared_ptr<Tally>& tally,
                   const std::shared_ptr<Notify>& release, int n) {
  const int before = tally->waiting;
  for (int i = 0; i < n; ++i) group.spawn(ex, wait_for_release(tally, release));
  ASSERT_TRUE(eventually([&] { return tally->waiting == before + n; }));
}

// Swallows the first cancellation and waits again: it ends only once `release` is notified.
awaitable<void> ignoring_one_abort(std::shared_ptr<Tally> tally, std::shared_ptr<Notify> release) {
  EndMark mark(tally);
  ++tally->waiting;
  auto never = std::make_shared<Notify>();
  try {
    auto aborted = never->notified();
    co_await std::move(aborted);
  } catch (const boost::system::system_error&) {}
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await release->notified();
  ++tally->completed;
}

// A group whose one task holds out against a stop until released.
struct HoldingOut {
  explicit HoldingOut(const Executor& ex) {
    group.spawn(ex, ignoring_one_abort(tally, release));
    EXPECT_TRUE(eventually([&] { return tally->waiting == 1; }));
  }
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::shared_ptr<Notify> release = std::make_shared<Notify>();
  TaskGroup group;
};

TEST_F(RtTest, StopAbortsEveryTaskAndReturnsOnceAllEnded) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  TaskGroup group;
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(group.spawn(ex(), wait_for_release(tally, release)));
  ASSERT_TRUE(eventually([&] { return tally->waiting == 8; }));
  auto answer = group.spawn(ex(), []() -> awaitable<int> { co_return 42; });
  EXPECT_EQ(run(answer.join()), 42);
  EXPECT_EQ(group.size(), 8u);

  run(group.stop());
  EXPECT_EQ(tally->ended, 8);
  EXPECT_EQ(tally->completed, 0);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.stopped());
  for (auto& h : handles) {
    EXPECT_TRUE(h.is_finished());
    EXPECT_THROW(run(h.join()), boost::system::system_error);
  }
  // Stopping again, or from several callers, completes at once; an abort is no failure to log.
  run(group.stop());
  EXPECT_EQ(LogCapture::get().count({"task failed"}), 0u);
}

TEST_F(RtTest, FinishedTasksLeaveTheGroup) {
  TaskGroup group;
  std::atomic<int> ran{0};
  run([&]() -> awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      auto h = group.spawn(ex(), [&]() -> awaitable<void> {
        ++ran;
        co_return;
      });
      co_await h.join();
      // A joined task is out of its group already.
      EXPECT_EQ(group.size(), 0u);
    }
  });
  EXPECT_EQ(ran, 2000);
  // Unjoined ones leave it as they end.
  for (int i = 0; i < 100; ++i) group.spawn(ex(), [&]() -> awaitable<void> { co_return; });
  EXPECT_TRUE(eventually([&] { return group.size() == 0; }));
}

// A group makes its state on first use: threads spawning into a fresh one at once all land in one group,
// so one stop ends every task of theirs.
TEST_F(RtTest, ThreadsSpawningIntoAFreshGroupAtOnceShareOneGroup) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 100; ++round) {
    auto tally = std::make_shared<Tally>();
    auto release = std::make_shared<Notify>();
    TaskGroup group;
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.stopped());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        group.spawn(ex(), wait_for_release(tally, release));
      });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(eventually([&] { return tally->waiting == kThreads; })) << "round " << round;
    EXPECT_EQ(group.size(), static_cast<std::size_t>(kThreads));
    group.stop_blocking();
    ASSERT_EQ(tally->ended, kThreads) << "round " << round;
    EXPECT_EQ(tally->completed, 0);
  }
}

TEST_F(RtTest, AStoppedGroupRunsNothingSpawnedIntoIt) {
  TaskGroup group;
  run(group.stop());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> captured = ran;
  auto refused = group.spawn(ex(), [ran]() -> awaitable<void> {
    *ran = true;
    co_return;
  });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.is_finished());
  auto later = group.spawn(ex(), []() -> awaitable<int> { co_return 1; });
  EXPECT_FALSE(later);
  // The refused task's callable is gone with it, never called.
  ran.reset();
  EXPECT_TRUE(captured.expired());
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(RtTest, ATaskStoppingItsOwnGroupIsAbortedWithTheRest) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  TaskGroup group;
  start_waiting(group, ex(), tally, release, 3);
  auto stopper = group.spawn(ex(), [&group]() -> awaitable<void> { co_await group.stop(); });
  try {
    run(stopper.join());
    ADD_FAILURE() << "the stopping task was not aborted";
  } catch (const boost::system::system_error& e) { EXPECT_TRUE(is_aborted(e)); }
  run(group.stop());
  EXPECT_EQ(tally->ended, 3);
}

TEST_F(RtTest, DrainRefusesNewTasksAndWaitsForTheRunningOnesToEndOnTheirOwn) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  TaskGroup group;
  start_waiting(group, ex(), tally, release, 3);
  auto draining = spawn(ex(), group.drain());
  ASSERT_TRUE(eventually([&] { return group.stopped(); }));
  EXPECT_FALSE(group.spawn(ex(), wait_for_release(tally, release)));
  // Nothing was aborted: the three still wait, and so does the drain.
  EXPECT_EQ(tally->ended, 0);
  EXPECT_FALSE(draining.is_finished());
  // One at a time: a task counts itself waiting just before it waits, and notifications given while
  // nobody waits yet keep only one permit between them.
  for (int i = 0; i < 3; ++i) {
    release->notify_one();
    ASSERT_TRUE(eventually([&] { return tally->completed == i + 1; }));
  }
  run(draining.join());
  EXPECT_EQ(tally->completed, 3);
  EXPECT_EQ(tally->ended, 3);
}

TEST_F(RtTest, IdleWaitsForTheRunningTasksAndThoseSpawnedMeanwhileAndRefusesNothing) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  TaskGroup group;
  run(group.idle());  // nothing runs: at once
  start_waiting(group, ex(), tally, release, 1);
  auto idle = spawn(ex(), group.idle());
  start_waiting(group, ex(), tally, release, 1);
  EXPECT_FALSE(group.stopped());
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return tally->completed == 1; }));
  EXPECT_FALSE(idle.is_finished());
  release->notify_one();
  run(idle.join());
  EXPECT_EQ(tally->completed, 2);
  EXPECT_TRUE(group.spawn(ex(), []() -> awaitable<void> { co_return; }));
}

TEST_F(RtTest, AStopCancelledWhileTasksHoldOutLeavesThemToAnotherStop) {
  HoldingOut h(ex());
  auto bounded = run([&]() -> awaitable<Result<void>> {
    auto op = with_timeout(20ms, h.group.stop());
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(h.group.size(), 1u);
  h.release->notify_one();
  run(h.group.stop());
  EXPECT_EQ(h.tally->ended, 1);
  EXPECT_EQ(h.tally->completed, 1);
}

TEST_F(RtTest, DestroyingAGroupOnAPlainThreadJoinsItsTasks) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  auto group = std::make_unique<TaskGroup>();
  start_waiting(*group, ex(), tally, release, 5);
  group.reset();
  EXPECT_EQ(tally->ended, 5);
  EXPECT_EQ(tally->completed, 0);
}

TEST_F(RtTest, AStopBlockingGivesUpOnATaskThatHoldsOutPastTheGrace) {
  HoldingOut h(ex());
  h.group.stop_blocking(20ms);
  EXPECT_EQ(LogCapture::get().count({"group tasks still running after their stop", "tasks=1"}), 1u);
  h.release->notify_one();
  EXPECT_TRUE(eventually([&] { return h.group.size() == 0; }));
  EXPECT_EQ(h.tally->completed, 1);
}

// With one worker, a destructor that waited would block the very worker the tasks need to end.
TEST_F(RtSingleWorkerTest, DestroyingAGroupOnAWorkerAbortsItsTasksWithoutWaiting) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  run([&]() -> awaitable<void> {
    auto group = std::make_unique<TaskGroup>();
    for (int i = 0; i < 4; ++i) group->spawn(ex(), wait_for_release(tally, release));
    co_await settle();
    EXPECT_EQ(tally->waiting, 4);
    group.reset();
    EXPECT_EQ(tally->ended, 0);  // they end after this step, on this worker
  });
  EXPECT_TRUE(eventually([&] { return tally->ended == 4; }));
  EXPECT_EQ(tally->completed, 0);
}

TEST_F(RtTest, AGroupTasksFailureIsLoggedAndHandedToItsJoiner) {
  TaskGroup group;
  auto failing = group.spawn(ex(), []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("group task broke");
  });
  EXPECT_THROW(run(failing.join()), std::runtime_error);
  EXPECT_EQ(LogCapture::get().count({"task failed", "group task broke"}), 1u);
  EXPECT_EQ(group.size(), 0u);
}

TEST(RtGroupShutdown, TheRuntimesShutdownEmptiesAGroupThatOutlivesIt) {
  auto tally = std::make_shared<Tally>();
  auto release = std::make_shared<Notify>();
  TaskGroup group;
  {
    Runtime runtime(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    start_waiting(group, runtime.executor(), tally, release, 3);
  }
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(tally->ended, 3);
}

}  // namespace
}  // namespace qz::rt::testing
