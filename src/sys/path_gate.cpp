#include "sys/path_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qz::sys {

namespace {

std::atomic<bool> path_held{false};
std::mutex path_gate_mutex;
std::condition_variable path_released;

}  // namespace

void hold_path() { path_held.store(true); }

void release_path() {
  {
    std::lock_guard l(path_gate_mutex);
    path_held.store(false);
  }
  path_released.notify_all();
}

void wait_for_path() {
  if (!path_held.load()) return;
  std::unique_lock l(path_gate_mutex);
  path_released.wait(l, [] { return !path_held.load(); });
}

}  // namespace qz::sys
