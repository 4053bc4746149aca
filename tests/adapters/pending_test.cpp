// The pending-request table: answers, replacement, time-outs, draining and the answer/time-out race.

#include "adapters/stdio_rpc/pending.hpp"

#include <cstdint>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/rt_fixture.hpp"

namespace qz::adapters::stdio_rpc {
namespace {

using namespace std::chrono_literals;
using rt::awaitable;
using rt::Oneshot;
using rt::testing::RtTest;

// run() drives a coroutine to its end and hands back its result, and ex() is the executor for
// spawned tasks. The tests capture tables by value: copies share one set of entries, so a take
// through one copy is seen through the others.
class PendingTest : public RtTest {};

using Answer = std::string;
using IdTable = Pending<std::uint64_t, Oneshot<Answer>::Sender>;
using TextTable = Pending<std::string, Oneshot<Answer>::Sender>;

TEST_F(PendingTest, TakeMatchesExactKeysOnce) {
  TextTable texts;
  auto [tx, rx] = Oneshot<Answer>::channel();
  texts.insert("0f3a9c", std::move(tx));
  // Keys are compared exactly: other letter case, a trailing blank and a mere prefix all miss. The
  // size checked after these misses shows that a failed take removes nothing.
  EXPECT_FALSE(texts.take("0F3A9C"));
  EXPECT_FALSE(texts.take("0f3a9c "));
  EXPECT_FALSE(texts.take("0f3a9"));
  EXPECT_FALSE(texts.take("never"));
  EXPECT_EQ(texts.size(), 1u);
  auto w = texts.take("0f3a9c");
  ASSERT_TRUE(w);
  EXPECT_FALSE(texts.take("0f3a9c"));
  EXPECT_EQ(texts.size(), 0u);

  IdTable ids;
  auto [tx2, rx2] = Oneshot<Answer>::channel();
  ids.insert(7, std::move(tx2));
  EXPECT_FALSE(ids.take(8));
  // 0 is an ordinary key and not a wildcard, so it finds nothing here.
  EXPECT_FALSE(ids.take(0));
  EXPECT_TRUE(ids.take(7));
  EXPECT_FALSE(ids.take(7));
}

TEST_F(PendingTest, AnswerGivenBeforeTheWaitIsReturnedAtOnce) {
  IdTable table;
  auto r = run([table]() mutable -> awaitable<Result<Answer>> {
    auto [tx, rx] = Oneshot<Answer>::channel();
    table.insert(1, std::move(tx));
    // The take removes the entry before the wait begins, so the wait has to find the answer in its
    // receiver and may not treat the missing key as a failure.
    auto w = table.take(1);
    EXPECT_TRUE(w && w->send("{\"ok\":true}"));
    // A limit of hours: only an immediate answer lets this test finish.
    auto out = co_await table.wait<Answer>(1, std::move(rx), std::chrono::hours(1));
    co_return out;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "{\"ok\":true}");
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PendingTest, AnswerFromAnotherTaskWakesTheWait) {
  IdTable table;
  auto r = run([this, table]() mutable -> awaitable<Result<Answer>> {
    auto [tx, rx] = Oneshot<Answer>::channel();
    table.insert(42, std::move(tx));
    auto reader = spawn(ex(), [table]() mutable -> awaitable<void> {
      // The pause gives the wait time to suspend first, so that the send has to wake it.
      co_await rt::sleep_for(2ms);
      if (auto w = table.take(42)) w->send("answer");
    });
    auto out = co_await table.wait<Answer>(42, std::move(rx), std::chrono::hours(1));
    // Joined so that the reader's task has ended before the coroutine returns.
    co_await reader.join();
    co_return out;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "answer");
}

TEST_F(PendingTest, SecondInsertUnderOneKeyClosesTheFirstWaiter) {
  IdTable table;
  run([table]() mutable -> awaitable<void> {
    auto [tx1, rx1] = Oneshot<Answer>::channel();
    auto [tx2, rx2] = Oneshot<Answer>::channel();
    table.insert(5, std::move(tx1));
    // Replacing the entry destroys the first sender unanswered, and that is what closes rx1.
    table.insert(5, std::move(tx2));
    EXPECT_EQ(table.size(), 1u);
    // Both waits use key 5. The first one ending must not remove the entry that now belongs to the
    // second, which the take below checks.
    auto first = co_await table.wait<Answer>(5, std::move(rx1), std::chrono::hours(1));
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind(), ErrorKind::closed);
    // The second waiter is the one left in the table.
    auto w = table.take(5);
    EXPECT_TRUE(w && w->send("second"));
    auto second = co_await table.wait<Answer>(5, std::move(rx2), std::chrono::hours(1));
    EXPECT_TRUE(second.ok());
    if (second.ok()) { EXPECT_EQ(second.value(), "second"); }
  });
}

// On a time-out the wait itself takes its entry out of the table. Otherwise unanswered requests
// would pile up, and a late answer would be sent to a waiter that has left.
TEST_F(PendingTest, TimeoutRemovesTheKeySoALateAnswerFindsNoWaiter) {
  IdTable table;
  auto [tx, rx] = Oneshot<Answer>::channel();
  table.insert(9, std::move(tx));
  auto r = run([table, rx = std::move(rx)]() mutable -> awaitable<Result<Answer>> {
    auto out = co_await table.wait<Answer>(9, std::move(rx), 5ms);
    co_return out;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  EXPECT_FALSE(table.contains(9));
  EXPECT_FALSE(table.take(9));
}

TEST_F(PendingTest, HugeLimitMeansNoDeadline) {
  IdTable table;
  auto r = run([this, table]() mutable -> awaitable<Result<Answer>> {
    auto [tx, rx] = Oneshot<Answer>::channel();
    table.insert(3, std::move(tx));
    auto reader = spawn(ex(), [table]() mutable -> awaitable<void> {
      co_await rt::sleep_for(2ms);
      if (auto w = table.take(3)) w->send("late but fine");
    });
    // The largest duration added to the current time would overflow, and a wrapped deadline would
    // lie in the past and time out at once. The answer after 2 ms shows that such a limit is
    // treated as no deadline.
    auto out = co_await table.wait<Answer>(3, std::move(rx), std::chrono::milliseconds::max());
    co_await reader.join();
    co_return out;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "late but fine");
}

// Codex keeps a record around the sender: the waiter type is independent of the answer type.
struct RequestRecord {
  std::string method;
  // The record owns the sender, so destroying a record that was not answered closes its wait.
  Oneshot<Answer>::Sender tx;
};

TEST_F(PendingTest, DrainHandsOutEveryWaiterOnceAndDroppingThemClosesTheWaits) {
  Pending<std::uint64_t, RequestRecord> table;
  auto results = run([this, table]() mutable -> awaitable<std::vector<Result<Answer>>> {
    std::vector<rt::JoinHandle<Result<Answer>>> waits;
    for (std::uint64_t id = 0; id < 4; ++id) {
      auto [tx, rx] = Oneshot<Answer>::channel();
      table.insert(id, RequestRecord{"m" + std::to_string(id), std::move(tx)});
      waits.push_back(spawn(ex(), [table, id, rx = std::move(rx)]() mutable -> awaitable<Result<Answer>> {
        auto out = co_await table.wait<Answer>(id, std::move(rx), std::chrono::hours(1));
        co_return out;
      }));
    }
    // Lets the spawned waits start, so that the drain meets waits already under way.
    co_await rt::testing::settle();
    {
      // The records live only to the end of this inner block. The three that were not answered are
      // destroyed there with their senders, which must happen before the joins below: while the
      // senders existed, those waits would go on towards their limit of an hour.
      auto drained = table.drain();
      EXPECT_EQ(table.size(), 0u);
      std::vector<std::string> methods;
      for (auto& w : drained) methods.push_back(w.method);
      // Sorted because the test relies on no particular order from drain().
      std::sort(methods.begin(), methods.end());
      EXPECT_EQ(methods, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
      for (std::uint64_t id = 0; id < 4; ++id) EXPECT_FALSE(table.take(id));
      // Complete one with a failure of our own; the rest are dropped unanswered.
      for (auto& w : drained)
        if (w.method == "m2") w.tx.send("agent exited");
    }
    std::vector<Result<Answer>> out;
    // The handles are joined in the order of their ids, so results[i] belongs to id i, and index 2
    // is the one answered through "m2".
    for (auto& h : waits) {
      auto r = co_await h.join();
      out.push_back(std::move(r));
    }
    co_return out;
  });
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i == 2) {
      ASSERT_TRUE(results[i].ok());
      EXPECT_EQ(results[i].value(), "agent exited");
    } else {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().kind(), ErrorKind::closed) << i;
    }
  }
}

TEST_F(PendingTest, TableGoneClosesTheWait) {
  auto r = run([]() -> awaitable<Result<Answer>> {
    auto [tx, rx] = Oneshot<Answer>::channel();
    {
      // The only handle to this table ends with the block, and the stored sender goes with it.
      IdTable table;
      table.insert(1, std::move(tx));
    }
    // A wait is called on some table, and this one never held key 1. The closed result can
    // therefore come only from the destroyed sender.
    IdTable other;
    auto out = co_await other.wait<Answer>(1, std::move(rx), std::chrono::hours(1));
    co_return out;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
}

// The answerer took the waiter before the deadline and sends after it: the wait still gets the answer.
TEST_F(PendingTest, WaiterTakenBeforeTheDeadlineIsAnsweredAfterIt) {
  IdTable table;
  auto r = run([this, table]() mutable -> awaitable<Result<Answer>> {
    auto [tx, rx] = Oneshot<Answer>::channel();
    table.insert(4, std::move(tx));
    // Taking the waiter first settles who owns the request. When the 1 ms limit passes, the wait
    // finds no entry of its own to remove, so it must go on until the answer arrives after about 5
    // ms.
    auto w = table.take(4);
    auto answerer = spawn(ex(), [w = std::move(w)]() mutable -> awaitable<void> {
      co_await rt::sleep_for(5ms);
      w->send("taken, so answered");
    });
    auto out = co_await table.wait<Answer>(4, std::move(rx), 1ms);
    co_await answerer.join();
    co_return out;
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "taken, so answered");
}

// An answer racing the deadline: a waiter taken by the answerer is answered, one taken by the time-out is
// timed out, and nothing is left behind.
TEST_F(PendingTest, AnswerAndTimeoutRaceIsSettledByTheTable) {
  IdTable table;
  int answered = 0, timed_out = 0;
  run([&, table]() mutable -> awaitable<void> {
    // A fixed seed repeats the same delays in each run, though the scheduling around them still
    // varies.
    std::mt19937 rng(11);
    for (std::uint64_t id = 0; id < 200; ++id) {
      auto [tx, rx] = Oneshot<Answer>::channel();
      table.insert(id, std::move(tx));
      // Delays run from 0 to 1999 microseconds around the limit of 1 ms, so that answers fall on
      // both sides of the deadline and close to it.
      auto delay = std::chrono::microseconds(rng() % 2000);
      auto reader = spawn(ex(), [table, id, delay]() mutable -> awaitable<bool> {
        co_await rt::sleep_for(delay);
        auto w = table.take(id);
        if (w) w->send("a" + std::to_string(id));
        // Reports whether the reader got the waiter, to be compared with what the wait returned.
        co_return w.has_value();
      });
      auto r = co_await table.wait<Answer>(id, std::move(rx), 1ms);
      bool found = co_await reader.join();
      if (r.ok()) {
        EXPECT_TRUE(found);
        EXPECT_EQ(r.value(), "a" + std::to_string(id));
        ++answered;
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
        ++timed_out;
      }
      // Taken => answered; not found => the time-out took it.
      EXPECT_EQ(found, r.ok()) << "id " << id;
      EXPECT_EQ(table.size(), 0u);
    }
  });
  // Only the sum is fixed; how the 200 rounds divide depends on timing.
  EXPECT_EQ(answered + timed_out, 200);
}

}  // namespace
}  // namespace qz::adapters::stdio_rpc
