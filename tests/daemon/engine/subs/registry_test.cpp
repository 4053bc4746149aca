// The subscription registry: forwarding, replacing and removing subscriptions, the lag rule, detach notices
// and the session-list version.

#include "daemon/engine/subs/registry.hpp"

#include <vector>

#include "daemon/server/notifications.hpp"
#include "daemon/wire/notifications.hpp"
#include "support/rt_fixture.hpp"

namespace qz::subs {
namespace {

using rt::awaitable;
using rt::testing::settle;
using namespace std::chrono_literals;

// Event kinds as the numbers publish takes; a status-level subscription is offered the first but
// not the second.
constexpr std::size_t kTurnStarted = 0, kItemDelta = 4;

// The payload type is the same whatever kind a test publishes, so filtering rests on the kind
// argument and never on this text. The seq is what tells events apart in the expected lines.
std::string event_json(std::uint64_t seq) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"at_ms":1,"payload":{"type":"notice"}})";
}

PublishedPtr published(std::uint64_t seq) { return wire::share_event(seq, event_json(seq)); }

// sub is pasted in as it stands, so callers pass the id already quoted and escaped as JSON: the id
// q"1 is given as "q\"1" with its outer quotes.
std::string event_line(std::string_view sub, std::uint64_t seq) {
  return R"({"method":"event","params":{"subscription_id":)" + std::string(sub) + R"(,"seq":)" + std::to_string(seq) +
         R"(,"event":)" + event_json(seq) + "}}";
}

// What a connection's queue holds now.
std::vector<std::string> drain(rt::Receiver<text::Line>& rx) {
  // try_recv does not wait, so only lines already queued are returned. Tests settle first to let
  // forwarded lines arrive.
  std::vector<std::string> out;
  while (auto l = rx.try_recv()) out.push_back(std::move(*l).take());
  return out;
}

// The tests rely on a single worker: between two suspension points of the test body no other task
// runs, so a burst of publishes can be counted exactly.
class SubsTest : public rt::testing::RtSingleWorkerTest {
 protected:
  // The list version starts at 100 here, the number ListVersionWaitsAndBumps counts from.
  std::shared_ptr<SubsRegistry> reg = std::make_shared<SubsRegistry>(ex(), 100, server::make_notification_writer());

  void publish(std::string_view session, std::uint64_t seq, std::size_t kind = kTurnStarted) {
    // publish gets a function rather than a finished event, so an event is built only if a
    // subscription is offered it. seq is captured by value.
    reg->publish(session, kind, [seq] { return published(seq); });
  }
};

TEST_F(SubsTest, ForwardsEventsAsEscapedLinesToEachSubscription) {
  auto [a_tx, a_rx] = rt::Mpsc<text::Line>::channel(16);
  auto [b_tx, b_rx] = rt::Mpsc<text::Line>::channel(16);
  EXPECT_EQ(reg->register_subscription("q\"1", "s-1", false, 1, a_tx), 0u);
  EXPECT_EQ(reg->register_subscription("q\"1", "s-1", false, 2, b_tx), 1u);  // same id, other connection
  // Shares connection 1's queue but follows s-2, so an event sent to the wrong session's followers
  // would show up in a_rx.
  reg->register_subscription("other", "s-2", false, 1, a_tx);
  run([&]() -> awaitable<void> {
    publish("s-1", 1);
    publish("s-1", 2);
    publish("s-3", 3);  // nobody follows it
    co_await settle();
  });
  EXPECT_EQ(drain(a_rx), (std::vector<std::string>{event_line(R"("q\"1")", 1), event_line(R"("q\"1")", 2)}));
  EXPECT_EQ(drain(b_rx), (std::vector<std::string>{event_line(R"("q\"1")", 1), event_line(R"("q\"1")", 2)}));
}

TEST_F(SubsTest, ReRegisteringAKeyReplacesItSilently) {
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(16);
  bool made = false;
  run([&]() -> awaitable<void> {
    reg->register_subscription("x", "s-1", false, 1, tx);
    // Same connection and id as the line before, so the subscription moves from s-1 to s-2. The
    // drained queue holds no detached notice for the old one.
    reg->register_subscription("x", "s-2", false, 1, tx);
    publish("s-1", 1);
    // Calls the registry directly, not through the helper, to see whether the function is run at
    // all.
    reg->publish("s-1", kTurnStarted, [&] {
      made = true;
      return published(9);
    });
    publish("s-2", 2);
    co_await settle();
  });
  EXPECT_FALSE(made) << "an event nobody is offered is not serialised";
  EXPECT_EQ(drain(rx), (std::vector<std::string>{event_line(R"("x")", 2)}));
  EXPECT_EQ(reg->size(), 1u);
}

TEST_F(SubsTest, StatusSubscriptionsAreNotOfferedDeltas) {
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(16);
  reg->register_subscription("st", "s-1", true, 1, tx);
  run([&]() -> awaitable<void> {
    // A delta that was offered would take one of the 16 slots and be drained ahead of event 1001.
    for (std::uint64_t i = 1; i <= 1000; ++i) publish("s-1", i, kItemDelta);
    publish("s-1", 1001);
    co_await settle();
  });
  EXPECT_EQ(drain(rx), (std::vector<std::string>{event_line(R"("st")", 1001)}));
  EXPECT_EQ(reg->size(), 1u);
}

TEST_F(SubsTest, AStalledSubscriptionLagsAndTheOthersGoOn) {
  auto [slow_tx, slow_rx] = rt::Mpsc<text::Line>::channel(1);
  // Nobody reads this queue until the end, so it needs room for all 3 + kSubscriptionQueue events.
  auto [fast_tx, fast_rx] = rt::Mpsc<text::Line>::channel(1000);
  reg->register_subscription("slow", "s-1", false, 1, slow_tx);
  reg->register_subscription("fast", "s-1", false, 2, fast_tx);
  std::vector<std::string> slow_got;
  run([&]() -> awaitable<void> {
    publish("s-1", 1);  // reaches the connection queue
    publish("s-1", 2);  // held by the drainer, waiting for room
    co_await settle();
    // Sends exactly kSubscriptionQueue events, 3 to kSubscriptionQueue + 2, filling the
    // subscription's own queue. The settle before it matters: without it event 2 would still
    // occupy a place there and the limit would be hit one event early.
    for (std::uint64_t i = 3; i < 3 + kSubscriptionQueue; ++i) publish("s-1", i);
    EXPECT_EQ(reg->size(), 2u);
    publish("s-1", 3 + kSubscriptionQueue);  // one too many
    // There is no suspension since the publish, so the lagging subscription is dropped within that
    // call.
    EXPECT_EQ(reg->size(), 1u);
    co_await settle();
    // Taking event 1 frees the only slot. The next line is the lagged notice, so event 2 and the
    // backlog behind it are discarded, not delivered late.
    auto first = co_await slow_rx.recv();
    slow_got.push_back(first->str());
    co_await settle();
    auto second = co_await slow_rx.recv();
    slow_got.push_back(second->str());
    co_await settle();
  });
  EXPECT_EQ(slow_got, (std::vector<std::string>{
                          event_line(R"("slow")", 1),
                          R"({"method":"detached","params":{"subscription_id":"slow","reason":"lagged"}})"}));
  EXPECT_TRUE(drain(slow_rx).empty());
  EXPECT_EQ(drain(fast_rx).size(), 3 + kSubscriptionQueue);
}

// Events that wait behind a full connection queue reach it in order, and once the backlog is gone new events
// go straight to the connection again, still in order: none lost, none twice.
TEST_F(SubsTest, EventsBehindAFullConnectionFollowInOrderWhenItDrains) {
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(2);
  reg->register_subscription("q", "s-1", false, 1, tx);
  std::vector<std::string> got;
  std::uint64_t next = 1;
  run([&]() -> awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) publish("s-1", next++);  // 2 fit, the rest wait
      co_await settle();
      // Read while more come, so the backlog drains as the queue frees.
      while (got.size() + 1 < next) {
        auto line = co_await rx.recv();
        got.push_back(line->str());
        if (got.size() % 7 == 0) publish("s-1", next++);
      }
    }
    publish("s-1", next++);  // backlog empty again: straight onto the queue
  });
  got.push_back(rx.try_recv()->str());
  std::vector<std::string> want;
  for (std::uint64_t i = 1; i < next; ++i) want.push_back(event_line(R"("q")", i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(reg->size(), 1u);
}

TEST_F(SubsTest, DetachSessionTellsEachSubscriptionAndRemoveByConnTellsNone) {
  auto [a_tx, a_rx] = rt::Mpsc<text::Line>::channel(16);
  auto [b_tx, b_rx] = rt::Mpsc<text::Line>::channel(16);
  reg->register_subscription("a", "s-1", false, 1, a_tx);
  reg->register_subscription("b", "s-1", false, 2, b_tx);
  reg->register_subscription("c", "s-2", false, 2, b_tx);
  reg->register_subscription("d", "s-3", false, 2, b_tx);
  reg->register_subscription("e", "s-4", true, 2, b_tx);
  run([&]() -> awaitable<void> {
    reg->detach_session("s-1");
    // No subscription follows s-9, so this adds no notice to either queue.
    reg->detach_session("s-9");
    co_await settle();
    EXPECT_EQ(drain(a_rx), (std::vector<std::string>{
                               R"({"method":"detached","params":{"subscription_id":"a","reason":"session_gone"}})"}));
    EXPECT_EQ(drain(b_rx), (std::vector<std::string>{
                               R"({"method":"detached","params":{"subscription_id":"b","reason":"session_gone"}})"}));
    // Takes c, d and e, which follow three sessions and include a status-level one; a and b
    // already left with s-1. The publish to s-2 below would reach c if it had stayed.
    reg->remove_by_conn(2);
    reg->remove(7, "nothing");
    publish("s-2", 1);
    co_await settle();
  });
  EXPECT_EQ(reg->size(), 0u);
  EXPECT_TRUE(drain(b_rx).empty());
}

// The hub keeps each chat's list between events, as a chat's pump does: whatever registers, leaves,
// detaches and comes back meanwhile, a publication through the kept list reaches exactly the chat's
// subscriptions of that moment.
TEST_F(SubsTest, APublicationThroughAKeptListSeesEveryChangeOfTheChatsSubscriptions) {
  auto [a_tx, a_rx] = rt::Mpsc<text::Line>::channel(64);
  auto [b_tx, b_rx] = rt::Mpsc<text::Line>::channel(64);
  // Starts empty and is passed to every targets call, so each publication begins from the list the
  // previous one left.
  ChatSubsPtr kept;
  std::uint64_t seq = 0;
  auto publish_kept = [&] {
    ++seq;
    // The seq is copied into n, so the event keeps its number whatever the counter does later.
    reg->publish_to(reg->targets(kept, "s-1"), kTurnStarted, [n = seq] { return published(n); });
  };
  const std::string detached = R"({"method":"detached","params":{"subscription_id":"b","reason":"session_gone"}})";
  run([&]() -> awaitable<void> {
    publish_kept();  // 1: nobody yet
    reg->register_subscription("a", "s-1", false, 1, a_tx);
    publish_kept();  // 2: a
    reg->register_subscription("b", "s-1", false, 2, b_tx);
    publish_kept();  // 3: a, b
    reg->remove_by_conn(1);
    publish_kept();  // 4: b
    // Connection 1 is forgotten here, before it registers again further down.
    reg->forget_conn(1);
    reg->detach_session("s-1");
    publish_kept();  // 5: nobody
    reg->register_subscription("a", "s-1", false, 1, a_tx);
    publish_kept();  // 6: a, through a list the kept retired one is replaced by
    reg->remove(1, "a");
    publish_kept();  // 7: nobody
    co_await settle();
  });
  EXPECT_EQ(drain(a_rx),
            (std::vector<std::string>{event_line(R"("a")", 2), event_line(R"("a")", 3), event_line(R"("a")", 6)}));
  EXPECT_EQ(drain(b_rx), (std::vector<std::string>{event_line(R"("b")", 3), event_line(R"("b")", 4), detached}));
  EXPECT_EQ(reg->size(), 0u);
}

TEST_F(SubsTest, ListVersionWaitsAndBumps) {
  // 1700000000 seconds times 2^22 (4194304) is 7130316800000000. A time before the epoch gives 0
  // instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(SubsRegistry::initial_version(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            7130316800000000ull);
  EXPECT_EQ(SubsRegistry::initial_version(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  run([&]() -> awaitable<void> {
    // The caller's 99 differs from the current 100, so the answer comes without waiting for the
    // timeout.
    auto now = co_await reg->wait_list_change(99, 25000ms);
    EXPECT_EQ(now, 100u);
    // With the current version given and no bump, the wait runs out and returns the unchanged
    // number.
    auto timed_out = co_await reg->wait_list_change(100, 20ms);
    EXPECT_EQ(timed_out, 100u);
    auto waiter = spawn(co_await boost::asio::this_coro::executor, reg->wait_list_change(100, 25000ms));
    // Lets the waiter start waiting before the bump. Bumped first, it would find 101 against its
    // 100 and return at once, leaving the wake-up untested.
    co_await settle();
    reg->bump_list_version();
    auto bumped = co_await waiter.join();
    EXPECT_EQ(bumped, 101u);
    EXPECT_EQ(reg->list_version(), 101u);
  });
}

}  // namespace
}  // namespace qz::subs
