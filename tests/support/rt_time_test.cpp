// with_timeout, sleep and deadline arithmetic.

#include <limits>
#include <stdexcept>

#include "rt_fixture.hpp"

namespace qz::rt::testing {
namespace {

// The value comes only once the sleep has completed, so the choice of d alone decides on which
// side of a limit the result lands.
awaitable<int> after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// Ends in an exception after the same kind of delay, with a message the tests compare to tell this
// failure from others.
awaitable<void> throws_after(Clock::duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("inner failure");
}

TEST(RtDeadline, SaturatesInsteadOfOverflowing) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  EXPECT_EQ(saturate(milliseconds(5)), Clock::duration(milliseconds(5)));
  EXPECT_EQ(saturate(milliseconds(-5)), Clock::duration::zero());
  // Converting this many hours to the clock's finer ticks would overflow, so the result has to be
  // clamped before the multiplication.
  EXPECT_EQ(saturate(hours::max()), Clock::duration::max());
  EXPECT_EQ(saturate(std::chrono::duration<double>(std::numeric_limits<double>::infinity())), Clock::duration::max());
  const auto now = Clock::now();
  // Adding the largest duration to a time after the epoch would wrap into the past; the sum is
  // pinned to the last time point instead.
  EXPECT_EQ(deadline_after(Clock::duration::max(), now), Clock::time_point::max());
  EXPECT_EQ(deadline_after(milliseconds(3), now), now + milliseconds(3));
  EXPECT_EQ(deadline_after(-milliseconds(3), now), now);
}

TEST_F(RtTest, WithTimeoutGivesTheValueTheTimeoutOrTheException) {
  run([&]() -> awaitable<void> {
    // A limit that wrapped during conversion would expire at once and turn this 1 ms operation
    // into a timeout.
    auto fast = with_timeout(std::chrono::hours::max(), after(1ms, 1));
    auto r1 = co_await std::move(fast);
    EXPECT_TRUE(r1.ok());
    EXPECT_EQ(r1.value(), 1);

    auto slow = with_timeout(2ms, after(std::chrono::hours(1), 2));
    auto r2 = co_await std::move(slow);
    EXPECT_FALSE(r2.ok());
    // EXPECT_FALSE does not end the test, so error() is read only when there is an error.
    if (!r2.ok()) { EXPECT_EQ(r2.error().kind(), ErrorKind::timeout); }

    bool rethrown = false;
    try {
      auto failing = with_timeout(std::chrono::hours(1), throws_after(1ms));
      // An exception of the operation leaves through co_await; only the timeout becomes an error
      // inside the result.
      co_await std::move(failing);
    } catch (const std::runtime_error& e) { rethrown = std::string(e.what()) == "inner failure"; }
    EXPECT_TRUE(rethrown);

    auto void_op = with_timeout(std::chrono::hours(1), sleep_for(0ms));
    auto r3 = co_await std::move(void_op);
    EXPECT_TRUE(r3.ok());
  });
}

// An operation that cannot be cancelled fails after the limit passed: its failure is not a timeout.
TEST_F(RtTest, WithTimeoutRethrowsAFailureThatCameAsTheLimitPassed) {
  run([&]() -> awaitable<void> {
    bool rethrown = false;
    try {
      auto op = with_timeout(1ms, []() -> awaitable<void> {
        // The filter drops every cancellation request, so the 20 ms sleep runs to its end although
        // the 1 ms limit has passed, and the throw still happens.
        co_await boost::asio::this_coro::reset_cancellation_state(
            [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
        co_await sleep_for(20ms);
        throw std::runtime_error("inner failure");
      }());
      auto r = co_await std::move(op);
      ADD_FAILURE() << "no exception; timed out: " << !r.ok();
    } catch (const std::runtime_error& e) { rethrown = std::string(e.what()) == "inner failure"; }
    EXPECT_TRUE(rethrown);
  });
}

TEST_F(RtTest, AbortingATaskInsideWithTimeoutCancelsBothSides) {
  run([&]() -> awaitable<void> {
    auto h = spawn(ex(), [&]() -> awaitable<void> {
      auto op = with_timeout(std::chrono::hours(1), after(std::chrono::hours(1), 0));
      co_await std::move(op);
    });
    // Lets the task reach its wait first, so that the abort meets a running operation and a
    // running limit.
    co_await settle();
    h.abort();
    bool aborted = false;
    try {
      co_await h.join();
    } catch (const boost::system::system_error& e) { aborted = e.code() == boost::asio::error::operation_aborted; }
    EXPECT_TRUE(aborted);
  });
}

TEST_F(RtTest, SleepWaitsOnTheSteadyClock) {
  const auto start = Clock::now();
  run([&]() -> awaitable<void> { co_await sleep_for(5ms); });
  EXPECT_GE(Clock::now() - start, 5ms);
  run([&]() -> awaitable<void> { co_await sleep_until(Clock::now() - 1s); });  // in the past: at once
}

}  // namespace
}  // namespace qz::rt::testing
