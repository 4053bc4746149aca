#include "sys/path_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qz::sys {

namespace {

std::atomic<bool> path_held{false};
std::mutex path_gate_mutex;
std::condition_variable path_released;
bool path_wanted = false;  // under path_gate_mutex
std::condition_variable path_asked;

}  // namespace

void hold_path() {
  {
    std::lock_guard l(path_gate_mutex);
    path_wanted = false;
  }
  path_held.store(true);
}

void release_path() {
  {
    std::lock_guard l(path_gate_mutex);
    path_held.store(false);
  }
  path_released.notify_all();
}

void want_path() {
  {
    std::lock_guard l(path_gate_mutex);
    if (path_wanted) return;
    path_wanted = true;
  }
  path_asked.notify_all();
}

void wait_until_path_wanted() {
  std::unique_lock l(path_gate_mutex);
  path_asked.wait(l, [] { return path_wanted; });
}

void wait_for_path() {
  if (!path_held.load()) return;
  want_path();
  std::unique_lock l(path_gate_mutex);
  path_released.wait(l, [] { return !path_held.load(); });
}

}  // namespace qz::sys
