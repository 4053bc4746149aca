#include "core/eventlog/flusher.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "support/log.hpp"

namespace qz::core::eventlog {

namespace {

// Trivially destructible, so reading it at exit is safe.
std::atomic<testing::MonotonicFn> g_clock{nullptr};

void run(Flusher* f) {
  std::unique_lock lock(f->queue_mutex);
  for (;;) {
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
    for (auto& e : due)
      if (auto log = e.log.lock()) log->flush_if_due(false);
    due.clear();  // the last strong handle may go here, outside the queue lock
    lock.lock();
  }
}

Flusher* create() {
  // Never destroyed: the detached thread may outlive every static.
  auto* f = new Flusher();
  try {
    std::thread t([f] {
      // Linux keeps 15 bytes of a thread name.
      std::string name = "qz-eventlog-flush";
      name.resize(15);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      run(f);
    });
    t.detach();
  } catch (const std::system_error& e) {
    std::string err = e.what();
    log::error(detail::kLogTarget, "spawning the event log flush thread failed", {log::kv("error", err)});
  }
  return f;
}

}  // namespace

Flusher& flusher() {
  static Flusher* const FLUSHER = create();
  return *FLUSHER;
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
