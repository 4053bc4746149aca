#pragma once
// Attach's constants and its process-wide bound on cold snapshot preparations (Engine::attach_tail is
// declared in engine.hpp).

#include <cstdint>

#include "support/rt/sync.hpp"

namespace qz::engine {

// A client that holds `since_seq` within this many events of the end gets the missing events (a replay);
// otherwise the chat's state (a snapshot).
inline constexpr std::uint64_t kReplayWindow = 1024;
// Cold snapshots (long logs folded before the final lock) running at once, daemon-wide.
inline constexpr std::size_t kSnapshotPreparations = 2;

// Never closed: acquiring only waits.
rt::Semaphore& snapshot_preparations();

}  // namespace qz::engine
