#pragma once
// The one process-wide flusher: a thread that syncs each dirty log's events.jsonl 250 ms after the append
// that made it dirty. It holds only weak handles. The `Flusher` is created on first use and never destroyed
// (so it touches no static that exit may have destroyed); its thread starts with the first append that arms
// a sync and runs until `stop_flusher`, which the daemon's shutdown calls through a `FlusherOwner`.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
  // Guarded by queue_mutex:
  std::thread thread;     // joinable while a thread runs or has not been joined yet
  bool stopping = false;  // the thread syncs everything queued and ends
  bool spawn_failed = false;

  // Queues a sync of `log` at `deadline`, starting the thread when none runs.
  void enqueue(std::chrono::steady_clock::time_point deadline, std::weak_ptr<Shared> log);
};

// The process-wide flusher ("qz-eventlog-flush").
Flusher& flusher();

// Stops the flusher thread and waits for it to end, after it has synced every log still queued, due or not.
// Blocks for those syncs: call it at shutdown from a plain thread, never from an event-loop worker. An
// append after it starts a new thread. Does nothing when no thread runs.
void stop_flusher();

// Owns the flusher thread for a scope (the daemon's run): stops and joins it on destruction.
class FlusherOwner {
 public:
  FlusherOwner() = default;
  FlusherOwner(const FlusherOwner&) = delete;
  FlusherOwner& operator=(const FlusherOwner&) = delete;
  ~FlusherOwner() { stop_flusher(); }
};

// The monotonic clock of dirty marks and deadlines; tests replace it.
std::chrono::steady_clock::time_point monotonic_now();

namespace testing {
using MonotonicFn = std::chrono::steady_clock::time_point (*)();
// nullptr restores the real clock. Call wake_flusher() after moving a fake clock.
void set_monotonic_clock(MonotonicFn fn);
void wake_flusher();
}  // namespace testing

}  // namespace qz::core::eventlog
