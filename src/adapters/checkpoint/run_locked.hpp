#pragma once
// Blocking work of a store done while its async lock is held, in a task of its own: the work runs on the
// blocking pool to its end and the lock is released after it, even when the caller stops waiting.

#include <functional>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::checkpoint {

template <class T>
rt::awaitable<Result<T>> run_locked(std::shared_ptr<rt::Mutex> lock, std::function<Result<T>()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn(ex, [lock, work]() -> rt::awaitable<Result<T>> {
    auto guard = co_await lock->lock();
    auto working = rt::spawn_blocking(work);
    auto result = co_await std::move(working);
    co_return result;
  });
  std::string failure;
  try {
    auto result = co_await task.join();
    co_return result;
  } catch (...) {
    failure = rt::describe_failure(std::current_exception());
  }
  co_return Error("checkpoint task panicked or was cancelled: " + failure);
}

}  // namespace qz::adapters::checkpoint
