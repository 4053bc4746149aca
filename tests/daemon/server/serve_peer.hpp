#pragma once
// A client of a running `qz serve` in tests (one connection, see peer.hpp), and waiting on a condition with a
// deadline.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/peer.hpp"

namespace qz::testing {

using server::testing::Peer;

template <class P>
bool eventually(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qz::testing
