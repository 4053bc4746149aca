// Mpsc, Unbounded, Oneshot and Watch.

#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rt_fixture.hpp"

namespace qz::rt::testing {
namespace {

template <class T>
awaitable<std::vector<T>> drain(Receiver<T> rx) {
  std::vector<T> out;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    out.push_back(std::move(*v));
  }
  co_return out;
}

TEST_F(RtTest, MpscReceiverDrainsWhatIsQueuedAfterTheLastSenderIsGone) {
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = Mpsc<std::string>::channel(4);
    {
      auto tx2 = tx;
      co_await tx.send("a");
      co_await tx2.send("b");
      co_await tx.send("c");
      auto moved = std::move(tx);
    }
    auto out = co_await drain(std::move(rx));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RtSingleWorkerTest, MpscSendersFailAtOnceWhenTheReceiverIsGone) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(1);
    co_await tx.send(1);
    // Full: this send waits for room.
    auto blocked = spawn(ex(), [tx]() mutable -> awaitable<bool> {
      bool sent = co_await tx.send(2);
      co_return sent;
    });
    co_await settle();
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    bool blocked_sent = co_await blocked.join();
    EXPECT_FALSE(blocked_sent);
    EXPECT_TRUE(tx.is_closed());
    bool sent = co_await tx.send(3);
    EXPECT_FALSE(sent);
    int v = 4;
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::closed);
    EXPECT_EQ(v, 4);  // not taken
    auto permit = co_await tx.reserve();
    EXPECT_FALSE(permit.has_value());
  });
}

TEST_F(RtTest, MpscPermitsHoldRoomAndCountAsSenders) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(2);
    auto p1 = co_await tx.reserve();
    auto p2 = tx.try_reserve();
    EXPECT_TRUE(p1.has_value());
    EXPECT_TRUE(p2.has_value());
    int v = 7;
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::full);
    EXPECT_FALSE(tx.try_reserve().has_value());
    p2.reset();  // an unused permit gives its room back
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::sent);
    // Every sender gone but a permit is live: the channel has not ended.
    { auto gone = std::move(tx); }
    auto first = co_await rx.recv();
    EXPECT_EQ(first, std::optional<int>(7));
    bool ended_early = rx.try_recv().has_value();
    EXPECT_FALSE(ended_early);
    auto wait = with_timeout(5ms, rx.recv());
    auto r = co_await std::move(wait);
    EXPECT_FALSE(r.ok());  // still open: waits for the permit
    p1->send(8);
    auto second = co_await rx.recv();
    EXPECT_EQ(second, std::optional<int>(8));
    p1.reset();
    auto end = co_await rx.recv();
    EXPECT_FALSE(end.has_value());
  });
}

TEST_F(RtSingleWorkerTest, MpscGivesRoomToWaitingSendersInArrivalOrder) {
  auto got = run([&]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = Mpsc<int>::channel(1);
    co_await tx.send(0);
    std::vector<JoinHandle<bool>> senders;
    for (int i = 1; i <= 4; ++i) {
      senders.push_back(spawn(ex(), [tx, i]() mutable -> awaitable<bool> {
        bool sent = co_await tx.send(i);
        co_return sent;
      }));
      co_await settle();
    }
    { auto gone = std::move(tx); }
    senders.clear();  // detached; they hold their own sender copies
    auto out = co_await drain(std::move(rx));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A receiver of a bounded channel takes up to 64 queued values under one lock: the room they leave goes back
// to the senders at once (a waiting one gets in), and what it took comes out first, in order.
TEST_F(RtSingleWorkerTest, MpscTryRecvTakesABatchAndGivesItsRoomBack) {
  auto got = run([&]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = Mpsc<int>::channel(100);
    for (int i = 0; i < 100; ++i) co_await tx.send(i);
    auto waiting = spawn(ex(), [tx]() mutable -> awaitable<bool> {
      bool sent = co_await tx.send(100);
      co_return sent;
    });
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    std::vector<int> out{rx.try_recv().value()};
    bool sent = co_await waiting.join();
    EXPECT_TRUE(sent);
    // 64 taken and 37 queued: room for 63 more.
    for (int i = 101; i < 164; ++i) {
      int v = i;
      EXPECT_EQ(tx.try_send(std::move(v)), TrySend::sent);
    }
    int over = 164;
    EXPECT_EQ(tx.try_send(std::move(over)), TrySend::full);
    { auto gone = std::move(tx); }
    auto rest = co_await drain(std::move(rx));
    out.insert(out.end(), rest.begin(), rest.end());
    co_return out;
  });
  std::vector<int> want(164);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST_F(RtTest, MpscCloseRefusesNewSendsButKeepsTheQueue) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(4);
    co_await tx.send(1);
    co_await tx.send(2);
    rx.close();
    bool sent = co_await tx.send(3);
    EXPECT_FALSE(sent);
    auto out = co_await drain(std::move(rx));
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
  });
}

// Several producers through a small buffer: everything arrives, each producer's values in order.
TEST_F(RtTest, MpscKeepsEveryValueAndEachSendersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto got = run([&]() -> awaitable<std::vector<std::pair<int, int>>> {
    auto [tx, rx] = Mpsc<std::pair<int, int>>::channel(8);
    for (int p = 0; p < kProducers; ++p) {
      spawn(ex(), [tx, p]() mutable -> awaitable<void> {
        for (int k = 0; k < kEach; ++k) {
          // Both kinds of send share one order.
          auto op = k % 2 ? tx.send_last({p, k}) : tx.send({p, k});
          bool sent = co_await std::move(op);
          if (!sent) co_return;
        }
      });
    }
    { auto gone = std::move(tx); }
    auto out = co_await drain(std::move(rx));
    co_return out;
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::map<int, int> next;
  for (auto [p, k] : got) {
    EXPECT_EQ(k, next[p]) << "producer " << p;
    next[p] = k + 1;
  }
}

// send_last and try_send_last hand a value to a waiting receiver, which runs on the sender's thread before
// the send returns; without a waiting receiver they queue like send; try_send_last never waits for room.
TEST_F(RtTest, MpscSendLastRunsAWaitingReceiverBeforeItReturns) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(4);
    std::atomic<int> seen{0};
    std::atomic<bool> same_thread{true};
    std::thread::id sender;
    // A receiver on the sender's worker: one on another worker runs there.
    auto here = co_await boost::asio::this_coro::executor;
    auto receiver = spawn(here, [&seen, &same_thread, &sender, rx = std::move(rx)]() mutable -> awaitable<void> {
      while (auto v = co_await rx.recv()) {
        if (std::this_thread::get_id() != sender) same_thread = false;
        EXPECT_EQ(*v, seen.load());
        ++seen;
      }
    });
    co_await settle();
    sender = std::this_thread::get_id();
    for (int k = 0; k < 50; ++k) {
      if (k % 2) {
        int v = k;
        EXPECT_EQ(tx.try_send_last(std::move(v)), TrySend::sent);
      } else {
        bool sent = co_await tx.send_last(k);
        EXPECT_TRUE(sent);
      }
      EXPECT_EQ(seen.load(), k + 1);
    }
    EXPECT_TRUE(same_thread.load());
    { auto gone = std::move(tx); }
    co_await receiver.join();
  });
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(2);
    for (int k = 0; k < 2; ++k) {
      int v = k;
      EXPECT_EQ(tx.try_send_last(std::move(v)), TrySend::sent);  // queued: nobody waits
    }
    int v = 2;
    EXPECT_EQ(tx.try_send_last(std::move(v)), TrySend::full);
    EXPECT_EQ(v, 2);  // not taken
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
    EXPECT_EQ(tx.try_send_last(std::move(v)), TrySend::sent);
    rx.close();
    int w = 3;
    EXPECT_EQ(tx.try_send_last(std::move(w)), TrySend::closed);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
    co_return;
  });
}

// Receives until the channel ends, counting wake-ups: each takes one value, then what is queued with it.
// `got` and `wakes` are the test's, which joins this before they go.
awaitable<void> take_by_wake(Receiver<int> rx, std::vector<int>& got, std::atomic<int>& wakes) {
  while (auto v = co_await rx.recv()) {
    ++wakes;
    got.push_back(*v);
    while (auto more = rx.try_recv()) got.push_back(*more);
  }
}

// Held values wait with the receiver left waiting; a wake, any other send, or the last sender leaving hands
// them over oldest first. Held values take room like any other. One worker: a settle runs every woken task.
TEST_F(RtSingleWorkerTest, MpscHeldValuesReachAWaitingReceiverInOrderAtTheNextWake) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(8);
    std::vector<int> got;
    std::atomic<int> wakes{0};
    auto receiver = spawn(ex(), take_by_wake(std::move(rx), got, wakes));
    co_await settle();
    for (int k = 0; k < 3; ++k) {
      int v = k;
      EXPECT_EQ(tx.try_send_held(std::move(v)), TrySend::sent);
    }
    co_await settle();
    EXPECT_TRUE(got.empty());  // still waiting
    tx.wake(true);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(wakes.load(), 1);
    tx.wake(true);  // nothing queued: nothing happens
    EXPECT_EQ(wakes.load(), 1);

    // A plain send behind held values: the receiver gets the held ones first.
    for (int k = 3; k < 5; ++k) {
      int v = k;
      EXPECT_EQ(tx.try_send_held(std::move(v)), TrySend::sent);
    }
    int five = 5;
    EXPECT_EQ(tx.try_send_last(std::move(five)), TrySend::sent);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // The same behind a posted send and a permit.
    int six = 6;
    EXPECT_EQ(tx.try_send_held(std::move(six)), TrySend::sent);
    bool sent = co_await tx.send(7);
    EXPECT_TRUE(sent);
    int eight = 8;
    EXPECT_EQ(tx.try_send_held(std::move(eight)), TrySend::sent);
    auto permit = tx.try_reserve();
    EXPECT_TRUE(permit.has_value());
    permit->send(9);
    co_await settle();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Held values left when the last sender goes are still received, then the end.
    int ten = 10;
    EXPECT_EQ(tx.try_send_held(std::move(ten)), TrySend::sent);
    { auto gone = std::move(tx); }
    co_await receiver.join();
    EXPECT_EQ(got.back(), 10);
  });
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Mpsc<int>::channel(2);
    int a = 0, b = 1, c = 2;
    EXPECT_EQ(tx.try_send_held(std::move(a)), TrySend::sent);
    EXPECT_EQ(tx.try_send_held(std::move(b)), TrySend::sent);
    EXPECT_EQ(tx.try_send_held(std::move(c)), TrySend::full);
    EXPECT_EQ(c, 2);
    EXPECT_TRUE(rx.has_queued());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
    rx.close();
    EXPECT_EQ(tx.try_send_held(std::move(c)), TrySend::closed);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_FALSE(rx.has_queued());
    co_return;
  });
}

// A receiver polling with short time limits while values arrive at random moments: a value delivered as
// the limit passes is returned, not dropped, and never delivered twice.
TEST_F(RtTest, RecvWithTimeoutNeverLosesOrDuplicatesAValue) {
  constexpr int kCount = 300;
  auto got = run([&]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = Mpsc<int>::channel(2);
    spawn(ex(), [tx = std::move(tx)]() mutable -> awaitable<void> {
      std::minstd_rand rng(7);
      for (int i = 0; i < kCount; ++i) {
        if (rng() % 3 == 0) co_await sleep_for(std::chrono::microseconds(rng() % 200));
        co_await tx.send(i);
      }
    });
    std::vector<int> out;
    std::minstd_rand rng(11);
    for (;;) {
      auto op = with_timeout(std::chrono::microseconds(rng() % 150), rx.recv());
      auto r = co_await std::move(op);
      if (!r.ok()) continue;  // timed out: try again
      if (!r.value()) break;  // closed
      out.push_back(**r);
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RtTest, UnboundedNeverWaitsAndFailsOnceTheReceiverIsGone) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Unbounded<int>::channel();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
    auto first = rx.try_recv();
    EXPECT_EQ(first, std::optional<int>(0));
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_TRUE(copy.send(1000));
    { auto gone = std::move(copy); }
    auto rest = co_await drain(std::move(rx));
    EXPECT_EQ(rest.size(), 1000u);
    EXPECT_EQ(rest.back(), 1000);

    auto [tx2, rx2] = Unbounded<int>::channel();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
    EXPECT_TRUE(tx2.is_closed());
  });
}

// A receiver of an unbounded channel takes a whole burst under one lock: what it took and has not handed out
// yet still counts as queued, comes before later sends, and dies with the receiver.
TEST_F(RtTest, UnboundedBurstTakenAtOnceKeepsOrderAndDiesWithTheReceiver) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Unbounded<std::shared_ptr<int>>::channel();
    auto probe = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(std::make_shared<int>(i)));
    EXPECT_EQ(*rx.try_recv().value(), 0);
    EXPECT_TRUE(tx.send(std::make_shared<int>(3)));
    EXPECT_TRUE(rx.has_queued());
    auto second = co_await rx.recv();
    EXPECT_EQ(**second, 1);
    EXPECT_EQ(*rx.try_recv().value(), 2);
    EXPECT_EQ(*rx.try_recv().value(), 3);
    EXPECT_FALSE(rx.has_queued());
    EXPECT_FALSE(rx.try_recv().has_value());

    EXPECT_TRUE(tx.send(std::make_shared<int>(4)));
    EXPECT_TRUE(tx.send(probe));
    EXPECT_EQ(*rx.try_recv().value(), 4);  // the probe is taken, not yet handed out
    EXPECT_EQ(probe.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(tx.send(probe));
  });
}

// A batch gathered by the sender goes in at once behind what is queued, leaving a waiting receiver waiting
// until the next wake; a closed channel refuses it and leaves it as it was. One worker: a settle runs every
// woken task.
TEST_F(RtSingleWorkerTest, UnboundedBatchQueuesBehindTheRestAndWaitsForAWake) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Unbounded<int>::channel();
    std::vector<int> got;
    std::atomic<int> wakes{0};
    auto receiver = spawn(ex(), take_by_wake(std::move(rx), got, wakes));
    co_await settle();
    Unbounded<int>::Sender::Batch batch;
    for (int v : {0, 1, 2}) batch.push_back(std::move(v));
    EXPECT_TRUE(tx.send_held_all(batch));
    EXPECT_TRUE(batch.empty());
    co_await settle();
    EXPECT_TRUE(got.empty()) << "the batch woke the receiver";
    for (int v : {3, 4}) batch.push_back(std::move(v));
    EXPECT_TRUE(tx.send_held_all(batch));  // behind the first, still queued
    tx.wake(true);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(wakes.load(), 1);
    { auto gone = std::move(tx); }
    co_await receiver.join();
  });
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Unbounded<int>::channel();
    Unbounded<int>::Sender::Batch batch;
    batch.push_back(7);
    rx.close();
    EXPECT_FALSE(tx.send_held_all(batch));
    EXPECT_EQ(batch.size(), 1u);
    if (!batch.empty()) { EXPECT_EQ(batch.front(), 7); }
    co_return;
  });
}

TEST_F(RtTest, OneshotTellsAnswerClosedAndTimeoutApart) {
  run([&]() -> awaitable<void> {
    {
      auto [tx, rx] = Oneshot<std::string>::channel();
      EXPECT_TRUE(tx.send("yes"));
      auto r = co_await rx.recv();
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.value(), "yes");
      auto again = co_await rx.recv();
      EXPECT_EQ(again.error().kind(), ErrorKind::closed);
    }
    {
      auto [tx, rx] = Oneshot<std::string>::channel();
      auto answer = spawn(ex(), [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep_for(1ms);
        // dropped without sending
      });
      auto r = co_await rx.recv_for(std::chrono::hours(1));
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::closed);
      co_await answer.join();
    }
    {
      auto [tx, rx] = Oneshot<int>::channel();
      auto r = co_await rx.recv_for(5ms);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
      // The channel is still usable after a time-out.
      EXPECT_FALSE(tx.is_closed());
      EXPECT_TRUE(tx.send(3));
      auto later = co_await rx.recv();
      EXPECT_EQ(later.value(), 3);
    }
    {
      auto [tx, rx] = Oneshot<int>::channel();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  });
}

TEST_F(RtSingleWorkerTest, WatchWakesEveryReceiverWithTheLatestValue) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Watch<int>::channel(0);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_FALSE(rx.has_changed());
    std::vector<int> seen;
    auto watchers = std::vector<JoinHandle<void>>();
    for (auto* r : {&rx, &rx2}) {
      watchers.push_back(spawn(ex(), [r = *r, &seen]() mutable -> awaitable<void> {
        bool changed = co_await r.changed();
        if (changed) seen.push_back(r.get());
      }));
    }
    co_await settle();
    EXPECT_TRUE(seen.empty());
    tx.send(1);
    tx.send(2);  // only the latest is kept
    for (auto& w : watchers) co_await w.join();
    EXPECT_EQ(seen, (std::vector<int>{2, 2}));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
  });
}

TEST_F(RtTest, WatchChangedReportsTheSenderGoneAfterTheLastValue) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = Watch<std::string>::channel("start");
    tx.send("last");
    { auto gone = std::move(tx); }
    bool first = co_await rx.changed();  // the last value is still news
    EXPECT_TRUE(first);
    EXPECT_EQ(rx.get(), "last");
    bool second = co_await rx.changed();
    EXPECT_FALSE(second);
  });
}

}  // namespace
}  // namespace qz::rt::testing
