// State kept on a strand of its own, or on a serial queue of its own: operations and posted steps never
// overlap, values and failures come back to the caller, and cancelling the caller cancels the operation. A
// serial queue may outlive its runtime.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/rt/strand.hpp"
#include "support/rt_fixture.hpp"

namespace qz::rt::testing {
namespace {

// The two kinds, each test run over both.
struct StrandKind {
  const char* name;
  Executor (*make)(const Executor&);
};

class StrandKinds : public RtTest, public ::testing::WithParamInterface<StrandKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, StrandKinds,
                         ::testing::Values(StrandKind{"asio_strand", &make_strand}, StrandKind{"serial", &make_serial}),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain fields, touched only on the strand; `inside` tells an overlap.
struct StrandCounter {
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  int count = 0;
  std::vector<int> order;

  void step() {
    if (inside.exchange(true)) overlapped = true;
    int seen = count;
    std::this_thread::yield();
    count = seen + 1;
    inside = false;
  }
};

// Two steps with a suspension between them: other work on the strand may run there, never during a step.
awaitable<int> strand_two_steps(std::shared_ptr<StrandCounter> c) {
  c->step();
  co_await boost::asio::post(boost::asio::use_awaitable);
  c->step();
  co_return c->count;
}

awaitable<void> strand_hammer(Executor strand, std::shared_ptr<StrandCounter> c, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    rt::post_to(strand, [c] { c->step(); });
    auto op = on_strand(strand, strand_two_steps(c));
    co_await std::move(op);
  }
}

TEST_P(StrandKinds, StrandStepsNeverOverlap) {
  auto strand = GetParam().make(ex());
  auto c = std::make_shared<StrandCounter>();
  constexpr int kTasks = 8, kRounds = 200;
  run([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(ex(), strand_hammer(strand, c, kRounds)));
    for (auto& t : tasks) co_await t.join();
    // Everything posted before this operation has run by the time it runs.
    auto last = on_strand(strand, strand_two_steps(c));
    co_await std::move(last);
  });
  EXPECT_FALSE(c->overlapped.load());
  EXPECT_EQ(c->count, kTasks * kRounds * 3 + 2);
}

awaitable<Result<int>> strand_answer(int v) {
  if (v < 0) co_return Error("negative");
  co_return v * 2;
}

awaitable<void> strand_failure() {
  co_await boost::asio::post(boost::asio::use_awaitable);
  throw std::runtime_error("broken step");
}

awaitable<std::vector<int>> strand_order(std::shared_ptr<StrandCounter> c) { co_return c->order; }

struct StrandAnswers {
  std::vector<int> order;
  std::optional<Result<int>> good, bad;
  std::string thrown;
};

TEST_P(StrandKinds, OnStrandGivesBackValuesErrorsAndExceptions) {
  auto strand = GetParam().make(ex());
  auto c = std::make_shared<StrandCounter>();
  StrandAnswers got = run([&]() -> awaitable<StrandAnswers> {
    StrandAnswers out;
    // Posted steps run in the order they were queued, before what is queued after them.
    for (int i = 1; i <= 3; ++i) rt::post_to(strand, [c, i] { c->order.push_back(i); });
    auto seen = on_strand(strand, strand_order(c));
    out.order = co_await std::move(seen);
    auto good = on_strand(strand, strand_answer(21));
    out.good = co_await std::move(good);
    auto bad = on_strand(strand, strand_answer(-1));
    out.bad = co_await std::move(bad);
    try {
      auto failing = on_strand(strand, strand_failure());
      co_await std::move(failing);
    } catch (const std::runtime_error& e) { out.thrown = e.what(); }
    co_return out;
  });
  EXPECT_EQ(got.order, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(got.good && got.good->ok());
  EXPECT_EQ(**got.good, 42);
  ASSERT_TRUE(got.bad && !got.bad->ok());
  EXPECT_EQ(got.bad->error().message(), "negative");
  EXPECT_EQ(got.thrown, "broken step");
}

TEST_P(StrandKinds, CancellingTheCallerCancelsTheOperationOnTheStrand) {
  auto strand = GetParam().make(ex());
  auto started = std::make_shared<Notify>();
  auto waiting = [](std::shared_ptr<Notify> started) -> awaitable<void> {
    started->notify_one();
    co_await sleep_for(std::chrono::hours(1));
  };
  bool aborted = run([&]() -> awaitable<bool> {
    auto caller = spawn(ex(), on_strand(strand, waiting(started)));
    auto running = started->notified();
    co_await std::move(running);
    caller.abort();
    try {
      co_await caller.join();
    } catch (const boost::system::system_error& e) { co_return e.code() == boost::asio::error::operation_aborted; }
    co_return false;
  });
  EXPECT_TRUE(aborted);
  // The strand goes on serving.
  auto c = std::make_shared<StrandCounter>();
  EXPECT_EQ(run(on_strand(strand, strand_two_steps(c))), 2);
}

// A caller cancelled just as its operation ends: the cancellation, crossing to the strand, must find the
// operation either still running (and cancel it) or gone (and do nothing), never a freed one.
TEST_P(StrandKinds, CallersCancelledAsTheirOperationEndsLeaveTheStrandWhole) {
  auto strand = GetParam().make(ex());
  auto c = std::make_shared<StrandCounter>();
  auto looping = [](Executor strand, std::shared_ptr<StrandCounter> c) -> awaitable<void> {
    for (;;) {
      auto op = on_strand(strand, strand_order(c));
      co_await std::move(op);
    }
  };
  constexpr int kRounds = 300, kCallers = 8;
  run([&]() -> awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<JoinHandle<void>> callers;
      for (int i = 0; i < kCallers; ++i) callers.push_back(spawn(ex(), looping(strand, c)));
      auto yielded = boost::asio::post(boost::asio::use_awaitable);
      co_await std::move(yielded);
      for (auto& caller : callers) caller.abort();
      for (auto& caller : callers) {
        try {
          co_await caller.join();
        } catch (const boost::system::system_error&) {}
      }
    }
  });
  EXPECT_EQ(run(on_strand(strand, strand_two_steps(c))), 2);
}

// A dispatch runs inline only from a step of the queue itself; a post never does.
TEST_F(RtTest, SerialDispatchRunsInlineOnlyFromItsOwnSteps) {
  auto serial = make_serial(ex());
  auto inside = [](Executor serial) -> awaitable<std::pair<bool, bool>> {
    bool dispatched = false, posted = false;
    boost::asio::dispatch(serial, [&] { dispatched = true; });
    boost::asio::post(serial, [&posted] { posted = true; });
    const bool posted_at_once = posted;
    co_await boost::asio::post(boost::asio::use_awaitable);
    co_return std::make_pair(dispatched, posted_at_once);
  };
  auto [dispatched, posted_at_once] = run(on_strand(serial, inside(serial)));
  EXPECT_TRUE(dispatched);
  EXPECT_FALSE(posted_at_once);
  std::atomic<bool> outside{false};
  boost::asio::dispatch(serial, [&outside] { outside = true; });
  EXPECT_TRUE(eventually([&] { return outside.load(); }));
}

// A step of a queue, first or resumed, is on it; a step of another queue, a strand's or a plain task is
// not.
awaitable<bool> looks_on(Executor serial) { co_return running_on(serial); }

TEST_F(RtTest, RunningOnTellsOnlyTheStepsOfThatQueue) {
  auto serial = make_serial(ex());
  auto other = make_serial(ex());
  auto inside = [](Executor serial, Executor other) -> awaitable<std::vector<bool>> {
    std::vector<bool> seen{running_on(serial)};
    co_await boost::asio::post(boost::asio::use_awaitable);
    seen.push_back(running_on(serial));
    auto from_other = on_strand(other, looks_on(serial));
    const bool there = co_await std::move(from_other);
    seen.push_back(there);
    co_return seen;
  };
  EXPECT_EQ(run(on_strand(serial, inside(serial, other))), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(run(looks_on(serial)));
  EXPECT_FALSE(run(on_strand(make_strand(ex()), looks_on(serial))));
  EXPECT_FALSE(running_on(serial));
  EXPECT_FALSE(running_on(ex()));
}

// A step that throws ends in the worker's loop (logged there); the steps queued behind it still run.
TEST_F(RtTest, SerialGoesOnAfterAStepThrows) {
  auto serial = make_serial(ex());
  auto c = std::make_shared<StrandCounter>();
  post_to(serial, [] { throw std::runtime_error("broken step"); });
  post_to(serial, [c] { c->order.push_back(1); });
  EXPECT_EQ(run(on_strand(serial, strand_order(c))), (std::vector<int>{1}));
  EXPECT_EQ(LogCapture::get().count({"handler failed", "broken step"}), 1u);
  LogCapture::get().clear();
}

// A step that throws cuts its batch short: the rest of the batch runs next, in its order, ahead of what its
// steps queued meanwhile.
TEST_F(RtSingleWorkerTest, ASerialBatchCutShortByAThrowRunsItsRestBeforeLaterSteps) {
  auto serial = make_serial(ex());
  auto order = std::make_shared<std::vector<int>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Queued from the one worker without a pause between them: the queue takes the four as one batch.
  boost::asio::post(ex(), [serial, order, done] {
    post_to(serial, [serial, order, done] {
      order->push_back(1);
      post_to(serial, [order, done] {
        order->push_back(4);
        done->store(true);
      });
    });
    post_to(serial, [] { throw std::runtime_error("broken step"); });
    post_to(serial, [order] { order->push_back(2); });
    post_to(serial, [order] { order->push_back(3); });
  });
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(LogCapture::get().count({"handler failed", "broken step"}), 1u);
  LogCapture::get().clear();
}

// The worker of `serial` as an io_context.
boost::asio::io_context& worker_of(const Executor& serial) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(serial, boost::asio::execution::context));
}

// A chat's pump waits on its chat's queue when the daemon stops; the chat (and its queue) goes later. The
// step's frame ends with the runtime; the queue's last copy goes after it, touching nothing of it.
TEST_F(RtTest, ASerialQueueWithAStepWaitingOnItOutlivesItsRuntime) {
  auto serial = make_serial(ex());
  auto started = std::make_shared<Notify>();
  auto frame = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = frame;
  auto waiting = [](std::shared_ptr<Notify> started, std::shared_ptr<int>) -> awaitable<void> {
    started->notify_one();
    co_await sleep_for(std::chrono::hours(1));
  };
  spawn(ex(), on_strand(serial, waiting(started, std::move(frame))));
  run([started]() -> awaitable<void> {
    auto running = started->notified();
    co_await std::move(running);
  });
  runtime_.reset();
  EXPECT_TRUE(frame_alive.expired());
}

// A step queued whose turn never comes (its worker stopped first) is dropped while the runtime's I/O
// objects it holds can still go, not when the queue's last copy goes after the runtime.
TEST_F(RtTest, ASerialQueueDropsWhatNeverRanWhenItsRuntimeStops) {
  auto serial = make_serial(ex());
  auto& worker = worker_of(serial);
  std::weak_ptr<boost::asio::steady_timer> held;
  std::atomic<bool> queued{false}, ran{false};
  // The worker is kept busy until it is stopped, so the queue's turn never comes.
  boost::asio::post(worker, [&] {
    auto timer = std::make_shared<boost::asio::steady_timer>(worker);
    held = timer;
    post_to(serial, [timer, &ran] { ran = true; });
    queued = true;
    while (!worker.stopped()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return queued.load(); }));
  runtime_.reset();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace qz::rt::testing
