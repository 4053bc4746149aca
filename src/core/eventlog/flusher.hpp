#pragma once
// The one process-wide flusher: a thread that syncs each dirty log's events.jsonl 250 ms after the append
// that made it dirty. It holds only weak handles, is created on first use and is never destroyed, so it
// touches no static that exit may have destroyed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace qz::core::eventlog {

struct Shared;

struct Flusher {
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<Shared> log;
  };
  std::mutex queue_mutex;
  std::condition_variable wake;
  std::vector<Entry> queue;
};

// The process-wide flusher, created with its thread ("qz-eventlog-flush") on first use.
Flusher& flusher();

// The monotonic clock of dirty marks and deadlines; tests replace it.
std::chrono::steady_clock::time_point monotonic_now();

namespace testing {
using MonotonicFn = std::chrono::steady_clock::time_point (*)();
// nullptr restores the real clock. Call wake_flusher() after moving a fake clock.
void set_monotonic_clock(MonotonicFn fn);
void wake_flusher();
}  // namespace testing

}  // namespace qz::core::eventlog
