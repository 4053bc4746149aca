#pragma once
// The wall clock of collaboration's limits and records, replaceable so tests can move time.

#include <cstdint>
#include <functional>

namespace qz::collab {

using WallClock = std::function<std::uint64_t()>;

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_ms();

}  // namespace qz::collab
