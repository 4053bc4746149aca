#pragma once
// The wall clock as the database stores it: milliseconds since the Unix epoch, 0 before the epoch.

#include <chrono>
#include <cstdint>

namespace qz::core::db {

inline std::int64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace qz::core::db
