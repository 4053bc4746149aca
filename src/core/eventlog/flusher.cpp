#include "core/eventlog/flusher.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "support/log.hpp"

namespace qz::core::eventlog {

namespace {

// Trivially destructible, so reading it at exit is safe.
std::atomic<testing::MonotonicFn> g_clock{nullptr};

// Syncs the logs of `entries` that still live; the last strong handle may go here, outside the queue lock.
// A sync that found no descriptor free is armed again, except by the last syncs of a stop.
void flush_entries(std::vector<Flusher::Entry>& entries, bool force) {
  for (auto& e : entries)
    if (auto log = e.log.lock(); log && log->flush_if_due(force) && !force) Shared::arm_sync(log);
  entries.clear();
}

void run(Flusher* f) {
  std::unique_lock lock(f->queue_mutex);
  for (;;) {
    if (f->stopping) {
      if (f->queue.empty()) return;
      auto all = std::move(f->queue);
      f->queue.clear();
      lock.unlock();
      flush_entries(all, true);
      lock.lock();
      continue;
    }
    auto now = monotonic_now();
    if (f->queue.empty()) {
      f->wake.wait(lock);
      continue;
    }
    auto earliest = f->queue.front().deadline;
    for (const auto& e : f->queue)
      if (e.deadline < earliest) earliest = e.deadline;
    if (earliest > now) {
      f->wake.wait_for(lock, earliest - now);
      continue;
    }
    std::vector<Flusher::Entry> due, keep;
    for (auto& e : f->queue) (e.deadline <= now ? due : keep).push_back(std::move(e));
    f->queue = std::move(keep);
    lock.unlock();
    flush_entries(due, false);
    lock.lock();
  }
}

}  // namespace

void Flusher::enqueue(std::chrono::steady_clock::time_point deadline, std::weak_ptr<Shared> log) {
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back({deadline, std::move(log)});
    // While a stop is under way the stopping thread drains the queue; after a failed spawn, logs sync on drop.
    if (!thread.joinable() && !stopping && !spawn_failed) {
      try {
        thread = std::thread([this] { run(this); });
        // Named here, not by the thread, so that it carries its name from the moment this returns. Linux
        // keeps 15 bytes of a thread name.
        std::string name = "qz-eventlog-flush";
        name.resize(15);
        ::pthread_setname_np(thread.native_handle(), name.c_str());
      } catch (const std::system_error& e) {
        spawn_failed = true;
        std::string err = e.what();
        log::error(detail::kLogTarget, "spawning the event log flush thread failed", {log::kv("error", err)});
      }
    }
  }
  wake.notify_one();
}

Flusher& flusher() {
  // Never destroyed: a log may be released (and touch the flusher) during exit.
  static Flusher* const FLUSHER = new Flusher();
  return *FLUSHER;
}

void stop_flusher() {
  // One stop at a time; a second caller waits for the first to finish.
  static std::mutex* const stop_mutex = new std::mutex();
  std::lock_guard stop_lock(*stop_mutex);
  Flusher& f = flusher();
  std::thread t;
  {
    std::lock_guard lock(f.queue_mutex);
    if (!f.thread.joinable()) return;
    f.stopping = true;
    t = std::move(f.thread);
  }
  f.wake.notify_all();
  t.join();
  std::vector<Flusher::Entry> late;
  {
    std::lock_guard lock(f.queue_mutex);
    f.stopping = false;
    // Queued after the thread's last look: synced here, so the stop leaves nothing unsynced behind.
    late = std::move(f.queue);
    f.queue.clear();
  }
  flush_entries(late, true);
}

std::chrono::steady_clock::time_point monotonic_now() {
  if (auto fn = g_clock.load(std::memory_order_acquire)) return fn();
  return std::chrono::steady_clock::now();
}

namespace testing {

void set_monotonic_clock(MonotonicFn fn) { g_clock.store(fn, std::memory_order_release); }

void wake_flusher() {
  Flusher& f = flusher();
  { std::lock_guard lock(f.queue_mutex); }
  f.wake.notify_all();
}

}  // namespace testing

}  // namespace qz::core::eventlog
