// Runtime, tasks, JoinHandle, block_on and spawn_blocking.

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/descriptor_limit.hpp"
#include "rt_fixture.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/workers.hpp"

namespace qz::rt::testing {
namespace {

awaitable<int> value_of(int v) { co_return v; }

// The sleep makes the exception come from a resumed coroutine instead of its first run. The text
// is taken by value, so the frame keeps its own copy across the suspension.
awaitable<int> fail_with(std::string what) {
  co_await sleep_for(1ms);
  throw std::runtime_error(what);
}

// The frame shares ownership of the Notify, so it cannot be destroyed under the waiter: a
// notification or a cancellation has to end the wait.
awaitable<void> wait_forever(std::shared_ptr<Notify> n) { co_await n->notified(); }

TEST_F(RtTest, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(run(value_of(7)), 7);
  // The inner catch checks the text and rethrows, so that the outer macro can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          run(fail_with("broken"));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken");
          throw;
        }
      },
      std::runtime_error);
  // block_on's own failures are the caller's to handle, not logged.
  EXPECT_EQ(LogCapture::get().count({"task failed"}), 0u);
}

// Confined to one core, a runtime left to choose starts one worker: a worker per core of the machine would
// only have the workers wake one another on that core.
TEST(RuntimeWorkers, ByDefaultOnePerCoreTheProcessMayRunOn) {
  // Saved so that the thread's affinity can be put back; later tests in this process would
  // otherwise run confined too.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // Picks the first core from the allowed set, since core 0 may not be in it.
  int core = 0;
  while (!CPU_ISSET(core, &before)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  // The 0 means the calling thread. Threads it creates from here on inherit the mask, the
  // runtime's included.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::size_t workers = 0;
  {
    // The worker count is left unset, so the runtime has to derive it from the mask. It is
    // destroyed at the end of the block, before the affinity is restored.
    Runtime confined(RuntimeOptions{.blocking_threads = 1});
    workers = confined.worker_count();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(workers, 1u);
}

TEST_F(RtTest, TasksRunOnTheInjectedNumberOfWorkers) {
  EXPECT_EQ(runtime().worker_count(), 4u);
  EXPECT_EQ(runtime().blocking_thread_count(), 4u);
  EXPECT_FALSE(Runtime::on_worker_thread());
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<int> off_worker{0};
  run([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(spawn(ex(), [&]() -> awaitable<void> {
        for (int step = 0; step < 4; ++step) {
          {
            // Tasks on different workers insert into the same set, so each insertion takes the
            // lock.
            std::lock_guard l(m);
            seen.insert(std::this_thread::get_id());
          }
          if (!Runtime::on_worker_thread()) ++off_worker;
          // Suspends between steps, so the 64 tasks interleave and the thread is sampled again
          // after each resumption, 256 samples in all.
          co_await boost::asio::post(boost::asio::use_awaitable);
        }
      }));
    }
    for (auto& t : tasks) co_await t.join();
  });
  // Only an upper bound: nothing in this part forces every worker to take a share. The second part
  // shows that all four really run at once.
  EXPECT_LE(seen.size(), 4u);
  EXPECT_EQ(off_worker.load(), 0);

  // Four tasks that hold their worker until all four run at once: only four workers let them meet.
  std::condition_variable cv;
  std::set<std::thread::id> met;
  run([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn(ex(), [&]() -> awaitable<void> {
        // A task starts on its spawner's worker until it first suspends: hand that worker back first.
        co_await boost::asio::post(boost::asio::use_awaitable);
        std::unique_lock l(m);
        met.insert(std::this_thread::get_id());
        cv.notify_all();
        // Blocks the worker thread itself, not just the coroutine. With fewer than four workers
        // the set could not reach four, and the ten-second limit turns that into a failed check
        // instead of a hang.
        cv.wait_for(l, std::chrono::seconds(10), [&] { return met.size() == 4; });
        co_return;
      }));
    }
    for (auto& t : tasks) co_await t.join();
  });
  EXPECT_EQ(met.size(), 4u);
}

TEST_F(RtTest, ATaskAndItsChildrenStayOnItsWorkerWhileAnotherWorkerRunsApart) {
  // Filled in on the runtime and returned by value, so the checks run on the test thread after all
  // the tasks have ended.
  struct Seen {
    std::thread::id parent, parent_later, child, timer, apart;
    bool apart_ran_while_parent_spun = false;
  };
  Seen seen = run([&]() -> awaitable<Seen> {
    Seen s;
    s.parent = std::this_thread::get_id();
    // The executor this coroutine runs on. Spawning on it keeps the child on the same worker,
    // while next_worker further down picks another.
    auto here = co_await boost::asio::this_coro::executor;
    auto child = spawn(here, [&]() -> awaitable<void> {
      s.child = std::this_thread::get_id();
      co_await sleep_for(1ms);
      // Recorded after the sleep, to show that a timer resumes its task on the worker where it
      // started.
      s.timer = std::this_thread::get_id();
    });
    co_await child.join();
    s.parent_later = std::this_thread::get_id();
    // Work started on another worker runs there while this one is held (a slow handler holds up only its
    // own worker's work).
    std::atomic<bool> apart_ran{false};
    auto other = next_worker(here);
    auto apart = spawn(other, [&]() -> awaitable<void> {
      s.apart = std::this_thread::get_id();
      apart_ran = true;
      co_return;
    });
    // This loop holds the worker without suspending, so apart_ran can turn true only if another
    // thread runs the task. If next_worker gave back this worker, the loop would run into its
    // ten-second limit and the flag would stay false.
    const auto until = Clock::now() + 10s;
    while (!apart_ran && Clock::now() < until) std::this_thread::yield();
    s.apart_ran_while_parent_spun = apart_ran.load();
    // The task refers to s and apart_ran in this frame, so it must have ended before the frame
    // does.
    co_await apart.join();
    co_return s;
  });
  EXPECT_EQ(seen.child, seen.parent);
  EXPECT_EQ(seen.timer, seen.parent);
  EXPECT_EQ(seen.parent_later, seen.parent);
  EXPECT_TRUE(seen.apart_ran_while_parent_spun);
  EXPECT_NE(seen.apart, seen.parent);
}

TEST_F(RtTest, NextWorkerTakesTheWorkersInTurn) {
  std::vector<std::thread::id> ran;
  run([&]() -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
      auto on = next_worker(here);
      auto t = spawn(on, [&]() -> awaitable<void> {
        ran.push_back(std::this_thread::get_id());
        co_return;
      });
      // Joining before the next spawn lets one task at a time touch ran, which therefore needs no
      // lock, and keeps its entries in spawn order.
      co_await t.join();
    }
  });
  ASSERT_EQ(ran.size(), 8u);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.begin() + 4).size(), 4u);
  // The second round repeats the first in the same order: entry 0 equals entry 4, entry 1 equals
  // entry 5, and so on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ran[i], ran[i + 4]);
}

// From a task (or a strand over its worker): the threads other_worker's tasks ran on, after the caller's.
std::vector<std::thread::id> threads_besides(Runtime& runtime, bool from_strand) {
  std::vector<std::thread::id> ran;
  block_on(runtime, [&]() -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    // The strand is built over the caller's own worker, so other_worker must recognise that worker
    // through the strand to pass over it.
    const auto from = from_strand ? make_strand(here) : here;
    // Entry 0 is the caller's thread; the callers of this function rely on that position.
    ran.push_back(std::this_thread::get_id());
    TaskGroup group;
    for (int i = 0; i < 6; ++i) {
      auto task = group.spawn(other_worker(from), [&]() -> awaitable<void> {
        ran.push_back(std::this_thread::get_id());
        co_return;
      });
      // Suspends the caller until the task is done. That orders the writes to ran and, on a
      // runtime with one worker, frees the thread the task needs.
      co_await task.join();
    }
  });
  return ran;
}

TEST_F(RtTest, OtherWorkerPassesOverTheCallersOwn) {
  for (const bool from_strand : {false, true}) {
    SCOPED_TRACE(from_strand ? "from a strand" : "from a task");
    const auto ran = threads_besides(runtime(), from_strand);
    ASSERT_EQ(ran.size(), 7u);
    const std::set<std::thread::id> others(ran.begin() + 1, ran.end());
    EXPECT_FALSE(others.contains(ran[0]));
    // Four workers less the caller's leave three, and six tasks are enough to show that each of
    // them gets a turn.
    EXPECT_EQ(others.size(), 3u);
  }
}

TEST_F(RtSingleWorkerTest, OtherWorkerIsTheOnlyWorker) {
  // With no other worker to choose, the tasks must land on the caller's: seven entries, the
  // caller's and six more, all from one thread.
  const auto ran = threads_besides(runtime(), false);
  ASSERT_EQ(ran.size(), 7u);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u);
}

// A worker's first timer needs no descriptor: a process out of them still waits on every worker.
TEST_F(RtTest, TimersOnEveryWorkerNeedNoFreeDescriptor) {
  qz::testing::NoDescriptorFree none;
  int waited = 0;
  run([&]() -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
      // Four calls in turn reach each of the four workers once, so each has to set up a timer
      // here.
      auto t = spawn(next_worker(here), []() -> awaitable<void> { co_await sleep_for(1ms); });
      co_await t.join();
      ++waited;
    }
  });
  EXPECT_EQ(waited, 4);
}

TEST(RtDeathTest, BlockOnOnAWorkerAborts) {
  // This style runs the test binary afresh for the child process instead of going on from a bare
  // fork, which matters in a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outer block_on is called from a plain thread and is allowed. Its coroutine then calls
  // block_on on the only worker, which would wait for work that this same worker has to run.
  EXPECT_DEATH(
      {
        Runtime runtime(RuntimeOptions{.workers = 1, .blocking_threads = 1});
        block_on(runtime, [&]() -> awaitable<int> { co_return block_on(runtime, value_of(1)); });
      },
      "block_on called on a runtime worker thread");
}

TEST_F(RtTest, SpawnedFailuresAreLoggedAndHandedToTheJoiner) {
  run([&]() -> awaitable<void> {
    auto h = spawn(ex(), fail_with("joined boom"));
    bool thrown = false;
    try {
      co_await h.join();
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "joined boom");
    }
    EXPECT_TRUE(thrown);
  });
  // The failure is logged once even though the joiner also received it.
  EXPECT_EQ(LogCapture::get().count({"task failed", "joined boom"}), 1u);

  // Handle dropped: nobody joins, the log is the only trace.
  spawn(ex(), fail_with("detached boom"));
  // There is no handle to wait on, so the log is polled.
  EXPECT_TRUE(eventually([] { return LogCapture::get().count({"task failed", "detached boom"}) == 1; }));
}

TEST_F(RtTest, AbortCancelsTheTaskAndIsNotLoggedAsAFailure) {
  run([&]() -> awaitable<void> {
    auto notify = std::make_shared<Notify>();
    auto h = spawn(ex(), wait_forever(notify));
    co_await settle();
    EXPECT_FALSE(h.is_finished());
    h.abort();
    bool aborted = false;
    try {
      co_await h.join();
    } catch (const boost::system::system_error& e) {
      aborted = is_aborted(e);
      // Called inside the handler, because current_exception() is null once the handler has been
      // left.
      EXPECT_EQ(describe_failure(std::current_exception()), "task was cancelled");
    }
    EXPECT_TRUE(aborted);
    // The aborted waiter left the queue: the notification is stored as a permit instead of being lost.
    notify->notify_one();
    // An hour is far beyond the length of the test, so a good result means that the stored permit
    // was there.
    auto again = with_timeout(std::chrono::hours(1), notify->notified());
    auto r = co_await std::move(again);
    EXPECT_TRUE(r.ok());
  });
  EXPECT_EQ(LogCapture::get().count({"task failed"}), 0u);
}

TEST_F(RtTest, AbortingASleepingTaskEndsItPromptly) {
  const auto start = Clock::now();
  run([&]() -> awaitable<void> {
    auto h = spawn(ex(), [&]() -> awaitable<void> { co_await sleep_for(std::chrono::hours(1)); });
    co_await settle();
    h.abort();
    bool aborted = false;
    try {
      co_await h.join();
    } catch (const boost::system::system_error& e) { aborted = is_aborted(e); }
    EXPECT_TRUE(aborted);
  });
  // Far below the one-hour sleep, yet with room for a slow machine.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RtTest, AbortAfterTheTaskFinishedKeepsItsResult) {
  int v = run([&]() -> awaitable<int> {
    auto h = spawn(ex(), value_of(3));
    while (!h.is_finished()) co_await sleep_for(1ms);
    // The task is already finished, so the abort must leave the stored 3 in place for the join.
    h.abort();
    int r = co_await h.join();
    co_return r;
  });
  EXPECT_EQ(v, 3);
}

TEST_F(RtTest, ACancelledJoinLeavesTheTaskRunning) {
  int v = run([&]() -> awaitable<int> {
    auto [tx, rx] = Oneshot<int>::channel();
    // Waits for a message, so the task cannot finish before tx.send. A closed channel would give
    // -1, distinct from the expected 9.
    auto h = spawn(ex(), [rx = std::move(rx)]() mutable -> awaitable<int> {
      auto got = co_await rx.recv();
      co_return got.ok() ? *got : -1;
    });
    // The time limit cancels this wait for the result, not the task. The same handle is joined
    // again below.
    auto timed = with_timeout(5ms, h.join());
    auto first = co_await std::move(timed);
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(h.is_finished());
    tx.send(9);
    int r = co_await h.join();
    co_return r;
  });
  EXPECT_EQ(v, 9);
}

TEST_F(RtTest, SpawnKeepsTheLambdaAndItsCapturesAlive) {
  auto [tx, rx] = Oneshot<std::size_t>::channel();
  {
    std::string text(100, 'x');  // long enough to live on the heap
    // The outer text dies with the block, while the task reads its size after a 2 ms sleep. Both
    // the copy and the lambda that holds it must therefore live as long as the task.
    spawn(ex(), [text, tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep_for(2ms);
      tx.send(text.size());
    });
  }
  // The handle was dropped at once: the task runs on in its group.
  auto got = run([rx = std::move(rx)]() mutable -> awaitable<Result<std::size_t>> {
    auto r = co_await rx.recv();
    co_return r;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 100u);
}

TEST_F(RtTest, SpawnBlockingRunsOffTheWorkersAndResumesOnTheCaller) {
  run([&]() -> awaitable<void> {
    auto before = co_await boost::asio::this_coro::executor;
    // The callable returns what it sees on its own thread, so false means that it ran off the
    // workers.
    auto where = co_await spawn_blocking([] { return Runtime::on_worker_thread(); });
    EXPECT_FALSE(where);
    EXPECT_TRUE(Runtime::on_worker_thread());
    auto after = co_await boost::asio::this_coro::executor;
    // Being on some worker is not enough: the coroutine must continue on the same executor as
    // before.
    EXPECT_TRUE(before == after);
    auto text = co_await spawn_blocking([] { return std::string("from the pool"); });
    EXPECT_EQ(text, "from the pool");
    // A callable that returns nothing has to work as well.
    co_await spawn_blocking([] {});
  });
}

// A type of its own: catching it shows that the exception crosses from the pool thread with its
// type intact, not flattened to a runtime_error with the same text.
struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(RtTest, SpawnBlockingPropagatesExceptions) {
  run([&]() -> awaitable<void> {
    bool caught = false;
    try {
      co_await spawn_blocking([]() -> int { throw CustomError("disk on fire"); });
    } catch (const CustomError& e) { caught = std::string(e.what()) == "disk on fire"; }
    EXPECT_TRUE(caught);
  });
}

TEST_F(RtTest, ACancelledBlockingCallReleasesTheCallerAtOnce) {
  std::promise<void> release;
  // The callable gets its own copy, since it goes on waiting after the coroutine that started it
  // has returned.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran_to_end{false};
  auto r = run([&]() -> awaitable<Result<int>> {
    auto op = with_timeout(10ms, spawn_blocking([released, &ran_to_end]() -> int {
                             released.wait();
                             ran_to_end = true;
                             throw std::runtime_error("late failure");
                           }));
    auto res = co_await std::move(op);
    co_return res;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  // The time-out came back while the callable was still blocked on the promise.
  EXPECT_FALSE(ran_to_end.load());
  release.set_value();
  // The call still ran to its end; its failure had nobody to go to and was logged.
  EXPECT_TRUE(eventually([] { return LogCapture::get().count({"blocking call failed", "late failure"}) == 1; }));
  // The flag is set before the throw, so once the failure is in the log the flag must be true.
  EXPECT_TRUE(ran_to_end.load());
}

TEST_F(RtTest, PostBlockingRunsOnThePoolWithoutWaiting) {
  std::promise<bool> where;
  auto future = where.get_future();
  // Posted from a plain thread, as a destructor would.
  post_blocking(ex(), [&where] { where.set_value(Runtime::on_worker_thread()); });
  // get() blocks until the callable has run on the pool, so where and future are still in scope
  // when it sets the value.
  EXPECT_FALSE(future.get());
  post_blocking(ex(), [] { throw std::runtime_error("cleanup failed"); });
  EXPECT_TRUE(eventually([] { return LogCapture::get().count({"blocking call failed", "cleanup failed"}) == 1; }));
}

TEST(RtBlocking, SpawnBlockingNeedsTheRuntime) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  // A bare io_context belongs to no Runtime. The error arises inside the coroutine and reaches the
  // completion handler, which keeps it for the check below.
  boost::asio::co_spawn(ctx, spawn_blocking([] { return 1; }), [&](std::exception_ptr e, int) { error = e; });
  ctx.run();
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

TEST(RtShutdown, AbortsTasksAndReleasesBlockedThreads) {
  // The captured log is shared across the process, so entries from earlier tests would spoil the
  // counts at the end.
  LogCapture::get().clear();
  TaskGroup tasks;  // outlives the runtime: only the shutdown ends its tasks
  // On the heap, so that it can be destroyed before tasks, which is declared earlier.
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 2, .blocking_threads = 1});
  auto notify = std::make_shared<Notify>();
  auto waiting = tasks.spawn(runtime->executor(), wait_forever(notify));
  std::promise<bool> outcome;
  // A plain thread stuck in block_on: shutdown must make the call throw a cancellation, or join()
  // below would hang. A normal return reports false.
  std::thread plain([&] {
    try {
      block_on(*runtime, wait_forever(notify));
      outcome.set_value(false);
    } catch (const boost::system::system_error& e) { outcome.set_value(is_aborted(e)); }
  });
  // Give the plain thread's task time to start waiting; shutdown must release it either way.
  std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  runtime->shutdown();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(outcome.get_future().get());
  plain.join();
  // Still answerable after shutdown: the group's waiting task was ended although its group is
  // alive.
  EXPECT_TRUE(waiting.is_finished());
  // After shutdown new tasks never start.
  auto late = tasks.spawn(runtime->executor(), value_of(1));
  // A spawn after shutdown gives back a handle that is already finished, so nobody can wait on it
  // in vain.
  EXPECT_TRUE(late.is_finished());
  runtime.reset();
  EXPECT_EQ(LogCapture::get().count({"task failed"}), 0u);
  EXPECT_EQ(LogCapture::get().count({"still running"}), 0u);
}

TEST(RtShutdown, HandlesOfFinishedTasksOutliveTheRuntime) {
  // Declared outside the block, so the handles and their group outlive the runtime.
  JoinHandle<int> done;
  JoinHandle<void> aborted;
  TaskGroup tasks;
  {
    Runtime runtime(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    done = tasks.spawn(runtime.executor(), value_of(5));
    aborted = tasks.spawn(runtime.executor(), wait_forever(std::make_shared<Notify>()));
    // This task has to finish by itself before the block ends; the other waits on a Notify that
    // nobody signals, so the runtime's destructor has to end it.
    EXPECT_TRUE(eventually([&] { return done.is_finished(); }));
  }
  EXPECT_TRUE(done.is_finished());
  EXPECT_TRUE(aborted.is_finished());
  aborted.abort();  // no effect, and no runtime needed
}

TEST(RtShutdown, GivesUpOnTasksThatIgnoreCancellationAfterTheGrace) {
  LogCapture::get().clear();
  TaskGroup tasks;
  Runtime runtime(RuntimeOptions{.workers = 1, .blocking_threads = 1, .shutdown_grace = 20ms});
  // Shared with the task, so the flag stays valid for the loop even if it outlasts this function's
  // own reference.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  tasks.spawn(runtime.executor(), [stop]() -> awaitable<void> {
    // Swallows cancellation: keeps retrying until told to stop.
    while (!*stop) {
      try {
        co_await sleep_for(1ms);
      } catch (const boost::system::system_error&) {}
      // Once cancelled, a coroutine keeps that state and its next wait would throw again. Clearing
      // it lets the loop go on sleeping as if nothing had happened.
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  });
  const auto start = Clock::now();
  runtime.shutdown();
  // The loop is still willing to run, so shutdown can return only by giving up once the 20 ms
  // grace is over.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(LogCapture::get().count({"tasks still running at shutdown"}), 1u);
  // Ends the loop if it gets to run again.
  stop->store(true);
}

}  // namespace
}  // namespace qz::rt::testing
