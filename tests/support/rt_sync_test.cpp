// Mutex, RwLock, Semaphore and Notify.

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rt_fixture.hpp"

namespace qz::rt::testing {
namespace {

// Posting suspends the coroutine and queues its resumption behind handlers already waiting on that
// worker, so other tasks can run in between.
awaitable<void> yield() { co_await boost::asio::post(boost::asio::use_awaitable); }

// True for a time-out alone: an operation that completes, or fails with another kind of error,
// gives false. A granted guard or permit is held in r and released when this coroutine ends.
template <class T>
awaitable<bool> times_out(Clock::duration limit, awaitable<T> op) {
  auto timed = with_timeout(limit, std::move(op));
  auto r = co_await std::move(timed);
  co_return !r.ok() && r.error().kind() == ErrorKind::timeout;
}

TEST_F(RtSingleWorkerTest, MutexHandsTheLockOverInArrivalOrder) {
  run([&]() -> awaitable<void> {
    auto m = std::make_shared<Mutex>();
    std::vector<int> order;
    // Taken before any task exists, so all five tasks have to queue.
    auto held = co_await m->lock();
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex(), [m, &order, i]() -> awaitable<void> {
        auto g = co_await m->lock();
        order.push_back(i);
        // Suspends with the guard still held, so the lock is also tested across a suspension and
        // not just within one uninterrupted run.
        co_await yield();
      }));
      // Lets task i reach its lock() before task i+1 is spawned. Without this the queue order, and
      // so the expected 0 to 4, would not be fixed.
      co_await settle();
    }
    EXPECT_FALSE(m->try_lock().has_value());
    held.unlock();
    // Handed straight to the first waiter: a newcomer cannot slip in between.
    EXPECT_FALSE(m->try_lock().has_value());
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The last task's guard is gone once it is joined. The guard taken here is a temporary and
    // unlocks at the end of the statement.
    EXPECT_TRUE(m->try_lock().has_value());
  });
}

TEST_F(RtTest, MutexExcludesAcrossWorkers) {
  run([&]() -> awaitable<void> {
    auto m = std::make_shared<Mutex>();
    int counter = 0;  // guarded by m only: TSan checks the hand-offs
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(spawn(ex(), [m, &counter]() -> awaitable<void> {
        for (int k = 0; k < 200; ++k) {
          auto g = co_await m->lock();
          // The read and the write are kept apart, with a yield between them in every fourth
          // round. If two tasks were ever inside together, both could read 10 and both write 11,
          // and the total would fall short of 1600.
          int seen = counter;
          if (k % 4 == 0) co_await yield();
          counter = seen + 1;
        }
      }));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(counter, 8 * 200);
  });
}

// A mutex makes its state on first use: threads that lock a fresh one at once still share one lock.
TEST(MutexFirstUse, ThreadsLockingAFreshMutexAtOnceShareOneLock) {
  constexpr int kThreads = 4;
  // A mutex has just one first use, so each round needs a fresh one to try the race again.
  for (int round = 0; round < 200; ++round) {
    Mutex m;
    EXPECT_EQ(m.waiting(), 0u);
    std::atomic<int> ready{0}, won{0};
    // The guards live outside the threads, so the winner's lock outlasts its thread. Were it
    // dropped inside, a slower thread could lock after it and won would reach 2. Each thread
    // writes its own slot, so the vector needs no lock.
    std::vector<std::optional<MutexGuard>> guards(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread counts itself in and spins until all four have, which brings the try_lock
        // calls close together.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        guards[t] = m.try_lock();
        if (guards[t]) won.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    EXPECT_FALSE(m.try_lock().has_value());
    // Destroys the winner's guard, and with it the hold on the mutex; the next try_lock must then
    // succeed.
    guards.clear();
    EXPECT_TRUE(m.try_lock().has_value());
  }
}

TEST_F(RtSingleWorkerTest, ATimedOutMutexWaiterLeavesTheQueue) {
  run([&]() -> awaitable<void> {
    auto m = std::make_shared<Mutex>();
    auto held = co_await m->lock();
    // Queues ahead of b, so its abandoned place is the one the unlock below would reach first.
    auto a = spawn(ex(), times_out(5ms, m->lock()));
    co_await settle();
    bool b_locked = false;
    auto b = spawn(ex(), [m, &b_locked]() -> awaitable<void> {
      auto g = co_await m->lock();
      b_locked = true;
    });
    co_await settle();
    // Joined while held still owns the lock, so a can end only by its time limit.
    bool a_timed_out = co_await a.join();
    EXPECT_TRUE(a_timed_out);
    EXPECT_FALSE(b_locked);
    // Must pass over the place a has left. A lock handed to a would be lost, and joining b would
    // never return.
    held.unlock();
    co_await b.join();
    EXPECT_TRUE(b_locked);
    // Nobody kept the lock: not the timed-out waiter, not b.
    EXPECT_TRUE(m->try_lock().has_value());
  });
}

// Many lockers with short, random time limits racing the hand-offs: a waiter is either granted (and then
// owns the lock exactly once) or removed; the lock ends free and no handler runs twice.
TEST_F(RtTest, TimeoutRacesNeitherLeakNorDoubleGrantTheMutex) {
  run([&]() -> awaitable<void> {
    auto m = std::make_shared<Mutex>();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> granted{0};
    std::atomic<int> timed_out{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      // The mutex and i are copied; the counters are references into this coroutine's frame, which
      // stays alive because every task is joined below.
      tasks.push_back(spawn(ex(), [=, &inside, &overlaps, &granted, &timed_out]() -> awaitable<void> {
        // A fixed seed per task repeats the same random sequence in each run, though the thread
        // timing still varies.
        std::minstd_rand rng(i + 1);
        for (int k = 0; k < 150; ++k) {
          // From 0 to 299 microseconds: some limits are over at once, others end near a hand-off.
          auto limit = std::chrono::microseconds(rng() % 300);
          auto op = with_timeout(limit, m->lock());
          auto r = co_await std::move(op);
          if (!r.ok()) {
            ++timed_out;
            continue;
          }
          ++granted;
          // fetch_add returns the earlier count: 0 for a lone holder, and anything else means that
          // two tasks own the lock.
          if (inside.fetch_add(1) != 0) ++overlaps;
          if (rng() % 2) co_await yield();
          // Runs before r, which holds the guard, is destroyed at the end of the iteration.
          // Counting down after the unlock would let the next holder see 1 and report a false
          // overlap.
          inside.fetch_sub(1);
        }
      }));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Each of the 1200 attempts ends in exactly one of the two counts.
    EXPECT_EQ(granted.load() + timed_out.load(), 8 * 150);
    EXPECT_GT(granted.load(), 0);
    EXPECT_TRUE(m->try_lock().has_value());
  });
}

TEST_F(RtTest, RwLockSharesReadersAndExcludesWriters) {
  run([&]() -> awaitable<void> {
    RwLock rw;
    auto r1 = co_await rw.read();
    auto r2 = rw.try_read();
    EXPECT_TRUE(r2.has_value());
    EXPECT_FALSE(rw.try_write().has_value());
    r1.unlock();
    // Drops the second read guard. Until both readers are gone, the write() below would wait.
    r2.reset();
    auto w = co_await rw.write();
    EXPECT_FALSE(rw.try_read().has_value());
    EXPECT_FALSE(rw.try_write().has_value());
    w.unlock();
    EXPECT_TRUE(rw.try_write().has_value());
  });
}

TEST_F(RtSingleWorkerTest, RwLockMakesLaterReadersWaitBehindAWriter) {
  run([&]() -> awaitable<void> {
    auto rw = std::make_shared<RwLock>();
    std::vector<std::string> order;
    auto r1 = co_await rw->read();
    auto w = spawn(ex(), [rw, &order]() -> awaitable<void> {
      auto g = co_await rw->write();
      order.push_back("writer");
      co_await yield();
    });
    co_await settle();
    // A writer waits: a new reader must not join the current one.
    EXPECT_FALSE(rw->try_read().has_value());
    auto r2 = spawn(ex(), [rw, &order]() -> awaitable<void> {
      auto g = co_await rw->read();
      order.push_back("reader");
    });
    co_await settle();
    EXPECT_TRUE(order.empty());
    // Lets the writer in first; the reader follows when the writer's guard is destroyed.
    r1.unlock();
    co_await w.join();
    co_await r2.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  });
}

TEST_F(RtSingleWorkerTest, RwLockLetsQueuedReadersInWhenTheWriterAheadGivesUp) {
  run([&]() -> awaitable<void> {
    auto rw = std::make_shared<RwLock>();
    auto r1 = co_await rw->read();
    auto w = spawn(ex(), [rw]() -> awaitable<void> { auto g = co_await rw->write(); });
    co_await settle();
    bool reader_in = false;
    auto r2 = spawn(ex(), [rw, &reader_in]() -> awaitable<void> {
      auto g = co_await rw->read();
      reader_in = true;
    });
    co_await settle();
    EXPECT_FALSE(reader_in);
    // No guard is released here, so the removal of the waiting writer must itself let the reader
    // behind it in.
    w.abort();
    bool writer_aborted = false;
    try {
      co_await w.join();
    } catch (const boost::system::system_error& e) {
      writer_aborted = e.code() == boost::asio::error::operation_aborted;
    }
    EXPECT_TRUE(writer_aborted);
    // r1 is still held: the reader behind the writer shares it now.
    co_await r2.join();
    EXPECT_TRUE(reader_in);
    // The guard of r2 went with its task, so r1 is the last reader and a writer can enter after
    // this.
    r1.unlock();
    EXPECT_TRUE(rw->try_write().has_value());
  });
}

TEST_F(RtSingleWorkerTest, SemaphoreServesALargeRequestBeforeLaterSmallOnes) {
  run([&]() -> awaitable<void> {
    auto sem = std::make_shared<Semaphore>(2);
    std::vector<std::string> order;
    // The two permits are taken separately so that they can be given back one at a time.
    auto a = co_await sem->acquire();
    auto b = co_await sem->acquire();
    auto big = spawn(ex(), [sem, &order]() -> awaitable<void> {
      auto p = co_await sem->acquire(2);
      order.push_back("big");
      co_await yield();
    });
    co_await settle();
    auto small = spawn(ex(), [sem, &order]() -> awaitable<void> {
      auto p = co_await sem->acquire(1);
      order.push_back("small");
    });
    co_await settle();
    a.release();
    co_await settle();
    EXPECT_EQ(sem->available(), 1u);  // free, but the head of the queue needs two
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(sem->try_acquire().has_value());
    // Now two are free and big takes both; small has to wait until big's permits are returned.
    b.release();
    co_await big.join();
    co_await small.join();
    EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(sem->available(), 2u);
  });
}

TEST_F(RtSingleWorkerTest, SemaphoreMovesOnWhenTheHeadRequestIsCancelled) {
  run([&]() -> awaitable<void> {
    auto sem = std::make_shared<Semaphore>(1);
    auto held = co_await sem->acquire();
    // Asks for more than the semaphore has held so far: the request queues instead of failing.
    auto big = spawn(ex(), [sem]() -> awaitable<void> { auto p = co_await sem->acquire(2); });
    co_await settle();
    bool small_in = false;
    auto small = spawn(ex(), [sem, &small_in]() -> awaitable<void> {
      auto p = co_await sem->acquire(1);
      small_in = true;
    });
    co_await settle();
    held.release();  // one permit free; the head asks for two, so nobody moves yet
    co_await settle();
    EXPECT_FALSE(small_in);
    EXPECT_EQ(sem->waiting(), 2u);
    // The free permit was returned earlier, so no release will follow: removing the head must
    // itself serve small.
    big.abort();
    bool big_aborted = false;
    try {
      co_await big.join();
    } catch (const boost::system::system_error& e) { big_aborted = e.code() == boost::asio::error::operation_aborted; }
    EXPECT_TRUE(big_aborted);
    co_await small.join();
    EXPECT_TRUE(small_in);
    EXPECT_EQ(sem->waiting(), 0u);
    // Adds to the one permit small gave back, 1 + 3 = 4, so the total may grow past the initial
    // count.
    sem->add_permits(3);
    EXPECT_EQ(sem->available(), 4u);
  });
}

TEST_F(RtTest, NotifyStoresOnePermitWhenNobodyWaits) {
  run([&]() -> awaitable<void> {
    Notify n;
    // Two calls with nobody waiting leave one permit, not two: the first notified() below uses it
    // up and the second times out.
    n.notify_one();
    n.notify_one();
    auto first = with_timeout(std::chrono::hours(1), n.notified());
    auto r1 = co_await std::move(first);
    EXPECT_TRUE(r1.ok());
    bool second_times_out = co_await times_out(5ms, n.notified());
    EXPECT_TRUE(second_times_out);
  });
}

TEST_F(RtSingleWorkerTest, NotifyOneWakesTheLongestWaiterAndNotifyWaitersWakesAll) {
  run([&]() -> awaitable<void> {
    auto n = std::make_shared<Notify>();
    std::vector<int> woken;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn(ex(), [n, &woken, i]() -> awaitable<void> {
        co_await n->notified();
        woken.push_back(i);
      }));
      co_await settle();
    }
    n->notify_one();
    co_await tasks[0].join();
    // Gives a second task, if one was woken by mistake, the time to show up in woken before the
    // check.
    co_await settle();
    EXPECT_EQ(woken, (std::vector<int>{0}));
    n->notify_waiters();
    co_await tasks[1].join();
    co_await tasks[2].join();
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
    // notify_waiters stored nothing.
    bool times = co_await times_out(5ms, n->notified());
    EXPECT_TRUE(times);
  });
}

TEST_F(RtSingleWorkerTest, DestroyingANotifyOrSemaphoreFailsItsWaiters) {
  run([&]() -> awaitable<void> {
    // The waiters do not own them (owning would keep them alive).
    auto n = std::make_unique<Notify>();
    // With zero permits, acquire() has to wait.
    auto sem = std::make_unique<Semaphore>(0);
    auto wait_notify = spawn(ex(), [n = n.get()]() -> awaitable<void> { co_await n->notified(); });
    auto wait_sem = spawn(ex(), [sem = sem.get()]() -> awaitable<void> { co_await sem->acquire(); });
    co_await settle();
    n.reset();
    sem.reset();
    int aborted = 0;
    // A join that returns normally adds nothing, so a total of 2 needs both waiters to fail with
    // operation_aborted.
    for (auto* h : {&wait_notify, &wait_sem}) {
      try {
        co_await h->join();
      } catch (const boost::system::system_error& e) { aborted += e.code() == boost::asio::error::operation_aborted; }
    }
    EXPECT_EQ(aborted, 2);
  });
}

}  // namespace
}  // namespace qz::rt::testing
