#pragma once
// Which chats' records or harness slots may have changed, in the order of the changes: a reader that kept
// what it read of every chat at some count of changes asks which chats moved since, instead of looking at
// every chat again. It holds the last kKept changes; a reader further behind is told to look at them all.
//
// Any thread may call it; each call holds its mutex for a few stores or one copy of what it answers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qz::engine {

class ChangeJournal {
 public:
  static constexpr std::size_t kKept = 4096;

  // Counts one change of `chat`.
  void note(const void* chat) {
    std::lock_guard g(mutex_);
    // Counted under the mutex with its entry: a reader that saw the count finds the entry.
    const std::uint64_t now = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    ring_[now % kKept] = chat;
  }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // The chats of the changes after count `after` up to count `upto` (one read before), oldest first, a
  // chat once for each change; none when the journal no longer holds them all.
  std::optional<std::vector<const void*>> changed(std::uint64_t after, std::uint64_t upto) const {
    std::lock_guard g(mutex_);
    if (upto < after || count_.load(std::memory_order_relaxed) - after > kKept) return std::nullopt;
    std::vector<const void*> out;
    out.reserve(upto - after);
    for (std::uint64_t c = after + 1; c <= upto; ++c) out.push_back(ring_[c % kKept]);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> count_{0};
  std::array<const void*, kKept> ring_{};
};

}  // namespace qz::engine
