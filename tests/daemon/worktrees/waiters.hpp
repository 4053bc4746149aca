#pragma once
// Waits (on the test thread) until `n` wait_setup calls watch the chat's setup entry: a spawned waiter may be
// slow to start on a loaded machine, and one that starts after the entry ended finds nothing to wait for.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "daemon/worktrees/store.hpp"

namespace qz::worktrees::testing {

inline void until_watched(WorktreeStore& store, const std::string& session_id, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store.setup_waiters(session_id) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(store.setup_waiters(session_id), n);
}

}  // namespace qz::worktrees::testing
