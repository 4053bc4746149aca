// The event sink: queued pairs, notices, closing through any copy, emitting into a closed or dropped
// stream, and holds that hand a burst over at once.

#include "adapters/event_sink.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/rt_fixture.hpp"

namespace qz::adapters {
namespace {

using namespace std::chrono_literals;
using protocol::events::AgentStarted;
using protocol::events::EventPayload;
using protocol::events::Notice;
using protocol::events::TurnStarted;
using rt::awaitable;

class EventSinkTest : public rt::testing::RtTest {};

awaitable<std::vector<EventPair>> drain(EventStream rx) {
  std::vector<EventPair> out;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    out.push_back(std::move(*v));
  }
  co_return out;
}

TEST_F(EventSinkTest, PairsBeforeCloseArriveInOrderThenTheStreamEnds) {
  auto [sink, events] = EventSink::create();
  sink.emit(TurnStarted{"t1"}, RawFrame{R"({"type":"turn"})"});
  sink.emit(AgentStarted{}, RawFrame{});
  sink.close();
  sink.close();  // harmless
  sink.emit(TurnStarted{"late"}, RawFrame{"late"});
  sink.notice("error", "after the close");

  auto got = run(drain(std::move(events)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, EventPayload(TurnStarted{"t1"}));
  EXPECT_EQ(got[0].raw.text, R"({"type":"turn"})");
  EXPECT_EQ(got[1].payload, EventPayload(AgentStarted{}));
  EXPECT_TRUE(got[1].raw.empty());
}

// An event made where the queue keeps it arrives as an emitted one does, with its raw frame copied, held or
// not, in order with emitted ones; once the sink is closed nothing is made.
TEST_F(EventSinkTest, EventsMadeInPlaceArriveInOrderWithEmittedOnes) {
  auto [sink, events] = EventSink::create();
  int made = 0;
  auto maker = [&made](const char* turn) {
    return [&made, turn] {
      ++made;
      return EventPayload(TurnStarted{turn});
    };
  };
  auto a = maker("a");
  sink.emit_made(a, "raw a");
  sink.emit(TurnStarted{"b"}, RawFrame{"raw b"});
  sink.hold();
  auto c = maker("c");
  std::string raw_c = "raw c";
  sink.emit_made(c, raw_c);
  raw_c = "changed";  // the frame was copied
  sink.emit(TurnStarted{"d"}, RawFrame{});
  sink.release();
  sink.close();
  auto e = maker("e");
  sink.emit_made(e, "raw e");
  EXPECT_EQ(made, 2);

  auto got = run(drain(std::move(events)));
  ASSERT_EQ(got.size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"a", "raw a"}, {"b", "raw b"}, {"c", "raw c"}, {"d", ""}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(got[k].payload, EventPayload(TurnStarted{want[k].first})) << k;
    EXPECT_EQ(got[k].raw.text, want[k].second) << k;
  }
}

// Pairs gathered apart reach the stream when they are queued, in the order they were made, after what was
// emitted while they gathered, held or not; the batch is empty afterwards and can gather again. Once the
// sink is closed, gathered pairs are dropped.
TEST_F(EventSinkTest, GatheredPairsArriveInOrderWhereTheyAreQueued) {
  auto [sink, events] = EventSink::create();
  auto turn = [](const char* id) { return [id] { return EventPayload(TurnStarted{id}); }; };
  EventSink::Gathered gathered;
  sink.emit(TurnStarted{"a"}, RawFrame{"raw a"});
  auto b = turn("b");
  auto c = turn("c");
  std::string raw_c = "raw c";
  gathered.add(b, "raw b");
  gathered.add(c, raw_c);
  raw_c = "changed";  // the frame was copied
  EXPECT_FALSE(gathered.empty());
  sink.emit(TurnStarted{"d"}, RawFrame{});
  sink.emit(gathered);
  EXPECT_TRUE(gathered.empty());
  sink.emit(gathered);  // nothing to queue
  sink.hold();
  auto e = turn("e");
  gathered.add(e, "raw e");
  sink.emit(TurnStarted{"f"}, RawFrame{});
  sink.emit(gathered);
  sink.emit(TurnStarted{"g"}, RawFrame{});
  sink.release();
  sink.close();
  auto h = turn("h");
  gathered.add(h, "raw h");
  sink.emit(gathered);
  EXPECT_TRUE(gathered.empty());

  auto got = run(drain(std::move(events)));
  const std::pair<const char*, const char*> want[] = {{"a", "raw a"}, {"d", ""},      {"b", "raw b"}, {"c", "raw c"},
                                                      {"f", ""},      {"e", "raw e"}, {"g", ""}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].payload, EventPayload(TurnStarted{want[k].first})) << k;
    EXPECT_EQ(got[k].raw.text, want[k].second) << k;
  }
}

TEST_F(EventSinkTest, NoticeCarriesLevelAndMessageWithAnEmptyRawFrame) {
  auto [sink, events] = EventSink::create();
  sink.notice("warn", "the agent started a separate turn");
  sink.notice("error", "the agent exited with status 3");
  sink.close();
  auto got = run(drain(std::move(events)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, EventPayload(Notice{"warn", "the agent started a separate turn"}));
  EXPECT_EQ(got[1].payload, EventPayload(Notice{"error", "the agent exited with status 3"}));
  EXPECT_EQ(got[1].payload.kind(), "notice");
  for (const auto& p : got) EXPECT_TRUE(p.raw.empty());
}

TEST_F(EventSinkTest, ClosingThroughOneCopyClosesEveryCopyAndWakesAWaitingStream) {
  auto [sink, events] = EventSink::create();
  EventSink reader_copy = sink;
  auto got = run([this, sink, reader_copy, events = std::move(events)]() mutable -> awaitable<std::vector<EventPair>> {
    auto pump = spawn(ex(), drain(std::move(events)));
    reader_copy.emit(TurnStarted{"a"}, RawFrame{"a"});
    co_await rt::testing::settle();
    // The pump is now waiting for more; closing through the other copy must end it.
    sink.close();
    reader_copy.emit(TurnStarted{"b"}, RawFrame{"b"});
    auto out = co_await pump.join();
    co_return out;
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw.text, "a");
}

TEST_F(EventSinkTest, StreamEndsWhenEveryCopyIsDroppedWithoutClose) {
  auto [sink, events] = EventSink::create();
  {
    EventSink copy = sink;
    copy.emit(AgentStarted{}, RawFrame{});
    sink = EventSink(std::move(copy));
  }
  sink.emit(TurnStarted{"x"}, RawFrame{});
  { auto gone = std::move(sink); }
  auto got = run(drain(std::move(events)));
  EXPECT_EQ(got.size(), 2u);
}

// An adapter keeps emitting after the engine let go of the stream: the pairs are dropped, nothing throws.
TEST_F(EventSinkTest, EmitAfterTheStreamWasDroppedReturnsNormally) {
  auto [sink, events] = EventSink::create();
  sink.emit(AgentStarted{}, RawFrame{});
  { auto gone = std::move(events); }
  EXPECT_NO_THROW(sink.emit(TurnStarted{"nobody listens"}, RawFrame{"x"}));
  EXPECT_NO_THROW(sink.notice("error", "still fine"));
  EXPECT_NO_THROW(sink.close());
  EXPECT_NO_THROW(sink.emit(AgentStarted{}, RawFrame{}));
}

// Emitters on several threads racing a close: each thread's pairs arrive in its own order, and what arrives
// from each thread is a prefix of what it emitted (nothing after the close gets through, nothing before is
// lost).
TEST_F(EventSinkTest, ConcurrentEmittersAndCloseKeepPerThreadOrderAndPrefixes) {
  auto [sink, events] = EventSink::create();
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> emitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sink = sink, t, &emitted] {
      for (int i = 0; i < kEach; ++i) {
        sink.emit(TurnStarted{std::to_string(t) + ":" + std::to_string(i)}, RawFrame{});
        emitted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (emitted.load(std::memory_order_relaxed) < kThreads * kEach / 2) std::this_thread::yield();
  sink.close();
  for (auto& th : threads) th.join();

  auto got = run(drain(std::move(events)));
  EXPECT_GE(got.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  std::map<int, int> next;
  for (const auto& p : got) {
    const auto& turn = std::get<TurnStarted>(p.payload).turn;
    auto colon = turn.find(':');
    int t = std::stoi(turn.substr(0, colon));
    int i = std::stoi(turn.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

// A pump that counts its wake-ups: each recv that returns starts a wake-up, drained with try_recv.
struct CountingPump {
  std::vector<std::string> got;
  int wakes = 0;
  bool ended = false;
};

awaitable<void> pump_into(EventStream rx, std::shared_ptr<CountingPump> out) {
  while (auto v = co_await rx.recv()) {
    ++out->wakes;
    out->got.push_back(std::get<TurnStarted>(v->payload).turn);
    while (auto more = rx.try_recv()) out->got.push_back(std::get<TurnStarted>(more->payload).turn);
  }
  out->ended = true;
}

// One worker: a settle runs the pump until it waits again.
class EventSinkHoldTest : public rt::testing::RtSingleWorkerTest {};

// Held emits (through any copy, nested holds, a batch given the same sink twice) reach a waiting stream only
// at the last release, in emit order, for one wake-up; emits after it are no longer held.
TEST_F(EventSinkHoldTest, HeldEmitsArriveInOrderAtTheLastReleaseForOneWakeUp) {
  run([this]() -> awaitable<void> {
    auto [sink, events] = EventSink::create();
    EventSink copy = sink;
    auto out = std::make_shared<CountingPump>();
    auto pump = spawn(ex(), pump_into(std::move(events), out));
    co_await rt::testing::settle();
    {
      EmitBatch batch;
      batch.hold(sink);
      batch.hold(copy);  // the same sink: held once, released once
      sink.emit(TurnStarted{"1"}, RawFrame{});
      copy.emit(TurnStarted{"2"}, RawFrame{});
      sink.hold();  // nested
      sink.emit(TurnStarted{"3"}, RawFrame{});
      sink.release();
      co_await rt::testing::settle();
      EXPECT_TRUE(out->got.empty()) << "an inner release woke the stream";
    }
    co_await rt::testing::settle();
    EXPECT_EQ(out->got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(out->wakes, 1);

    sink.emit(TurnStarted{"4"}, RawFrame{});
    co_await rt::testing::settle();
    EXPECT_EQ(out->got.back(), "4");
    EXPECT_EQ(out->wakes, 2);

    // Copies share the hold: one taken through a copy is released through another.
    sink.hold();
    copy.emit(TurnStarted{"5"}, RawFrame{});
    co_await rt::testing::settle();
    EXPECT_EQ(out->got.back(), "4");
    copy.release();
    co_await rt::testing::settle();
    EXPECT_EQ(out->got.back(), "5");
    sink.release();  // more releases than holds do nothing
    sink.close();
    co_await pump.join();
    EXPECT_TRUE(out->ended);
  });
}

// A pump that answers the event "1" by emitting "echo" into the sink it reads.
awaitable<void> echo_pump(EventStream rx, EventSink sink, std::shared_ptr<CountingPump> out) {
  while (auto v = co_await rx.recv()) {
    ++out->wakes;
    out->got.push_back(std::get<TurnStarted>(v->payload).turn);
    if (out->got.back() == "1") sink.emit(TurnStarted{"echo"}, RawFrame{});
  }
  out->ended = true;
}

// The last release runs a waiting stream's task in place, before it returns, and holds no lock meanwhile:
// that task may emit into the same sink.
TEST_F(EventSinkHoldTest, TheLastReleaseRunsTheWaitingStreamInPlaceHoldingNoLock) {
  run([this]() -> awaitable<void> {
    auto [sink, events] = EventSink::create();
    auto out = std::make_shared<CountingPump>();
    auto pump = spawn(ex(), echo_pump(std::move(events), sink, out));
    co_await rt::testing::settle();
    {
      EmitBatch batch;
      batch.hold(sink);
      sink.emit(TurnStarted{"1"}, RawFrame{});
      sink.emit(TurnStarted{"2"}, RawFrame{});
    }
    EXPECT_EQ(out->got, (std::vector<std::string>{"1", "2", "echo"})) << "the stream's task ran after the release";
    EXPECT_EQ(out->wakes, 3);
    sink.close();
    co_await pump.join();
    EXPECT_TRUE(out->ended);
  });
}

// Closing (or dropping every copy) while a hold is open still delivers what was held, then ends the stream.
TEST_F(EventSinkHoldTest, ClosingWhileHeldDeliversTheHeldPairsThenEnds) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "every copy dropped");
    auto [sink, events] = EventSink::create();
    auto out = std::make_shared<CountingPump>();
    run([&, events = std::move(events)]() mutable -> awaitable<void> {
      auto pump = spawn(ex(), pump_into(std::move(events), out));
      co_await rt::testing::settle();
      sink.hold();
      sink.emit(TurnStarted{"a"}, RawFrame{});
      sink.emit(TurnStarted{"b"}, RawFrame{});
      if (close) {
        sink.close();
        sink.release();
      } else {
        EventSink gone = std::move(sink);
      }
      co_await pump.join();
    });
    EXPECT_EQ(out->got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(out->ended);
  }
}

}  // namespace
}  // namespace qz::adapters
