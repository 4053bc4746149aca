#pragma once
// State made on first use, for primitives that many owners hold and few ever use (each loaded chat holds
// several locks and a task group): the owner keeps an empty slot until then.

#include <atomic>
#include <memory>

namespace qz::rt::detail {

// The state in `slot`, made now if it is empty. Threads that find it empty at once each make one, and all
// of them get the one that is stored first: the others' are dropped unused.
template <class T>
std::shared_ptr<T> made_once(std::atomic<std::shared_ptr<T>>& slot) {
  auto st = slot.load(std::memory_order_acquire);
  if (st) return st;
  auto made = std::make_shared<T>();
  if (slot.compare_exchange_strong(st, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  return st;  // the one stored first, as the exchange loaded it
}

}  // namespace qz::rt::detail
