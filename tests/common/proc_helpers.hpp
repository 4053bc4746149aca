#pragma once
// Waiting on real processes in tests without sleeping for fixed seconds.

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qz::testing {

// Polls `cond` every 5 ms until it holds or `limit` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline bool alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace qz::testing
