#pragma once
// Blocking work that owns a semaphore permit: the permit goes back the moment the work ends, on the pool
// thread, whether or not its caller still waits for the result. So a semaphore bounds the work itself,
// not the callers, and a caller that gives up never leaves a permit held by nobody.
//
//   auto permit = co_await gate.acquire();            // wait in arrival order; cancellable
//   auto scanning = rt::spawn_blocking_holding(std::move(permit), [log] { return scan(log); });
//   auto rows = co_await std::move(scanning);

#include <memory>
#include <type_traits>
#include <utility>

#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"

namespace qz::rt {

// Runs `fn` on the blocking pool as spawn_blocking does; `permit` is released as soon as fn returns or
// throws (or with fn, when the pool drops the work unrun at shutdown).
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
awaitable<R> spawn_blocking_holding(SemaphorePermit permit, F fn) {
  // Shared so the work stays copyable whatever F is; released explicitly, not when the last copy goes.
  auto work = [held = std::make_shared<SemaphorePermit>(std::move(permit)), fn = std::move(fn)]() mutable -> R {
    struct Release {
      SemaphorePermit& p;
      ~Release() { p.release(); }
    } release{*held};
    return fn();
  };
  if constexpr (std::is_void_v<R>) {
    co_await spawn_blocking(std::move(work));
  } else {
    R out = co_await spawn_blocking(std::move(work));
    co_return out;
  }
}

}  // namespace qz::rt
