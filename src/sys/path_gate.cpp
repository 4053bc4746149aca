#include "sys/path_gate.hpp"

#include <sys/stat.h>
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

std::string find_program(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const std::optional<std::string> path = adopted();
  if (!path) return program;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // The adopted list holds no empty entry (the current folder), which only the spawn itself could resolve.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return program;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace qz::sys
