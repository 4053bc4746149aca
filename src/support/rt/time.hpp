#pragma once
// Sleeping, deadlines and timeouts. Every duration is taken as a parameter so that callers can inject short
// ones in tests; conversions saturate instead of overflowing, so "wait practically forever" (e.g.
// std::chrono::hours::max()) is safe to pass.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/error.hpp"
#include "support/rt/detail/wait.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

// `d` as a Clock duration, clamped to [0, Clock::duration::max()].
template <class Rep, class Period>
Clock::duration saturate(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, Clock::period>;
  const Wide wide(d);
  if (!(wide > Wide::zero())) return Clock::duration::zero();
  if (wide >= Wide(Clock::duration::max())) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(d);
}

// `now + d`, clamped to the clock's range.
inline Clock::time_point deadline_after(Clock::duration d, Clock::time_point now = Clock::now()) {
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

inline awaitable<void> sleep_until(Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class Rep, class Period>
awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  return sleep_until(deadline_after(saturate(d)));
}

namespace detail {

template <class T>
awaitable<std::optional<Stored<T>>> optional_result(awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::optional<Stored<T>>(std::in_place);
  } else {
    T v = co_await std::move(op);
    co_return std::optional<Stored<T>>(std::in_place, std::move(v));
  }
}

}  // namespace detail

// Runs `op` as a child of the calling task with a time limit. Gives op's value, or an Error of kind
// `timeout` ("timed out") when the limit passed first: op is then cancelled and has fully unwound (it is out
// of every wait queue) before this returns. A value that op produced is never dropped: when op completes
// with a value while the limit passes, the value wins. op's exceptions are rethrown, also one that came as
// the limit passed.
template <class T, class Rep, class Period>
awaitable<Result<T>> with_timeout(std::chrono::duration<Rep, Period> limit, awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline_after(saturate(limit)));
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::optional_result<T>(std::move(op)), asio::deferred), timer.async_wait(asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto outcome = co_await std::move(wait);
  auto& [order, error, value, timer_error] = outcome;
  if (value) {
    if constexpr (std::is_void_v<T>) co_return Result<void>();
    else co_return Result<T>(std::move(*value));
  }
  // A timeout only when op ended by the timer's cancellation (the timer completed first, not cancelled, and
  // op gave nothing else): a failure of op's own that came as the limit passed is rethrown, as a value wins.
  if (!error || (order[0] == 1 && !timer_error && is_cancellation(error)))
    co_return Error(ErrorKind::timeout, "timed out");
  std::rethrow_exception(error);
}

}  // namespace qz::rt
