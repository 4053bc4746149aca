#pragma once
// Blocking work of a store done while its async lock is held, in a task of `owner`: the work runs on the
// blocking pool to its end and the lock is released after it, even when the caller stops waiting or the
// owner aborts the task (the work itself holds the lock). The owner must not be the store: the work holds
// a reference to the store, and the last one may go with the task.

#include <functional>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::checkpoint {

// The task doing `work`; an empty handle when the owner has stopped.
template <class T>
rt::JoinHandle<Result<T>> start_locked(const rt::Executor& ex, std::shared_ptr<rt::TaskGroup> owner,
                                       std::shared_ptr<rt::Mutex> lock, std::function<Result<T>()> work) {
  return owner->spawn(ex, [lock, work]() -> rt::awaitable<Result<T>> {
    auto held = co_await lock->lock();
    auto guard = std::make_shared<rt::MutexGuard>(std::move(held));
    auto working = rt::spawn_blocking([guard, work]() -> Result<T> {
      struct Unlock {
        rt::MutexGuard& g;
        ~Unlock() { g.unlock(); }
      } unlock{*guard};
      return work();
    });
    auto result = co_await std::move(working);
    co_return result;
  });
}

// The result of start_locked's task.
template <class T>
rt::awaitable<Result<T>> join_locked(rt::JoinHandle<Result<T>> task) {
  std::string failure = "its owner has stopped";
  if (task) {
    try {
      auto result = co_await task.join();
      co_return result;
    } catch (...) { failure = rt::describe_failure(std::current_exception()); }
  }
  co_return Error("checkpoint task panicked or was cancelled: " + failure);
}

template <class T>
rt::awaitable<Result<T>> run_locked(std::shared_ptr<rt::TaskGroup> owner, std::shared_ptr<rt::Mutex> lock,
                                    std::function<Result<T>()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = start_locked<T>(ex, std::move(owner), std::move(lock), std::move(work));
  auto joining = join_locked<T>(std::move(task));
  auto result = co_await std::move(joining);
  co_return result;
}

}  // namespace qz::adapters::checkpoint
