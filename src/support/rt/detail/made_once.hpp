#pragma once
// State made on first use, for primitives that many owners hold and few ever use (each loaded chat holds
// several locks and a task group): the owner keeps an empty slot until then.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 releases its internal lock after a load with a relaxed
// store, which ThreadSanitizer rightly reports as a race with the next exchange.

#include <atomic>
#include <memory>
#include <mutex>

namespace qz::rt::detail {

template <class T>
class MadeOnce {
 public:
  // The state, made now if there is none yet; threads that come at once wait for the one that makes it.
  std::shared_ptr<T> get() {
    std::call_once(once_, [this] {
      state_ = std::make_shared<T>();
      made_.store(true, std::memory_order_release);
    });
    return state_;
  }

  // The state if it was made, else null; never makes it. Once made it is never written again.
  std::shared_ptr<T> peek() const { return made_.load(std::memory_order_acquire) ? state_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> made_{false};
  std::shared_ptr<T> state_;
};

}  // namespace qz::rt::detail
