#pragma once
// State that several tasks share, kept on a strand of its own instead of behind locks.
//
//   rt::Executor strand = rt::make_strand(ex);              // one per piece of shared state
//   int n = co_await rt::on_strand(strand, count(state));   // every step of count() runs on the strand
//   rt::post_to(strand, [state] { state->step(); });        // from a plain callback, without waiting
//
// The state is touched only by code running on its strand, so no two of those steps overlap and no lock is
// needed. A coroutine on the strand may suspend and other work on the strand runs meanwhile: each step must
// leave the state whole before its co_await. Cancelling the caller of on_strand cancels the operation
// (delivered on the strand, between its steps); the caller resumes on its own executor with the operation's
// value or exception.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "support/rt/detail/core.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

// A new strand over the runtime that runs `ex` (or over `ex` itself outside a runtime).
inline Executor make_strand(const Executor& ex) { return detail::task_strand(detail::core_of(ex), ex); }

namespace detail {

// co_spawn hands a default-made value along with an exception; values without a default (Result) go in an
// optional.
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// Runs `op` on `strand` as a part of the calling task (not a task of its own: it ends with its caller).
template <class T>
awaitable<T> on_strand(Executor strand, awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto running = boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
    co_await std::move(running);
  } else {
    auto running = boost::asio::co_spawn(strand, detail::as_optional<T>(std::move(op)), boost::asio::use_awaitable);
    std::optional<T> value = co_await std::move(running);
    co_return std::move(*value);
  }
}

// Queues `fn` to run on `strand` after what is queued there already. Dropped unrun when the runtime stops
// first.
template <class F>
void post_to(const Executor& strand, F fn) {
  boost::asio::post(strand, std::move(fn));
}

}  // namespace qz::rt
