#include "sys/path_gate.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace qz::sys {

namespace {

std::atomic<bool> path_held{false};
std::mutex path_gate_mutex;
std::condition_variable path_released;
bool path_wanted = false;  // under path_gate_mutex
std::condition_variable path_asked;
std::optional<std::string> adopted_path;  // under path_gate_mutex

std::optional<std::string> adopted() {
  wait_for_path();
  std::lock_guard l(path_gate_mutex);
  return adopted_path;
}

}  // namespace

void hold_path() {
  {
    std::lock_guard l(path_gate_mutex);
    path_wanted = false;
  }
  path_held.store(true);
}

void release_path(std::optional<std::string> adopted) {
  {
    std::lock_guard l(path_gate_mutex);
    adopted_path = std::move(adopted);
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

std::optional<std::string> program_path() {
  if (auto path = adopted()) return path;
  if (const char* path = std::getenv("PATH")) return std::string(path);
  return std::nullopt;
}

std::vector<std::string> environment() {
  const std::optional<std::string> path = adopted();
  std::vector<std::string> out;
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (path && entry.starts_with("PATH=")) {
      if (!has_path) out.push_back("PATH=" + *path);
      has_path = true;
      continue;
    }
    out.emplace_back(entry);
  }
  if (path && !has_path) out.push_back("PATH=" + *path);
  return out;
}

}  // namespace qz::sys
