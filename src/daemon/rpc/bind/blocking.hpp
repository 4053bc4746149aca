#pragma once
// The RPC layer's way to run blocking work (SQLite, files, git) from a request: on the runtime's blocking
// pool, awaited. What the work returns, value or failure pair, passes unchanged; a job that ends abnormally
// (throws, or is cancelled) answers -32000 "blocking task failed: {why}".

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/rpc/bind/bind.hpp"
#include "support/rt/task.hpp"

namespace qz::rpc {

// `fn` owns what it needs; its result type must be constructible from a failure pair (Outcome is).
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
rt::awaitable<R> blocking(F fn) {
  static_assert(std::is_constructible_v<R, wire::RpcError>, "blocking work must be able to answer a failure pair");
  std::exception_ptr failure;
  try {
    auto op = rt::spawn_blocking(std::move(fn));
    R out = co_await std::move(op);
    co_return out;
  } catch (...) { failure = std::current_exception(); }
  co_return R(wire::RpcError{kInternal, "blocking task failed: " + rt::describe_failure(failure)});
}

// A service's answer (a Result, or a result or failure pair) as the method's outcome.
template <class R>
Outcome outcome_of(R answer) {
  return detail::outcome_of(std::move(answer));
}

// Blocking work whose `fn` gives such an answer; it is written as the method's outcome on the pool too.
template <class F>
rt::awaitable<Outcome> blocking_answer(F fn) {
  auto op = blocking([fn = std::move(fn)]() -> Outcome { return outcome_of(fn()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc
