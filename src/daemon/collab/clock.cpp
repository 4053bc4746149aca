/*
 * Reads the system clock as unsigned milliseconds, clamping times before the epoch to 0 because
 * the cast would wrap them to huge values.
 */
#include "daemon/collab/clock.hpp"

#include <chrono>

namespace qz::collab {

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qz::collab
