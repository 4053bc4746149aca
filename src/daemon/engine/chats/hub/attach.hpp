#pragma once
// Attach's constants (EventHub::attach_tail is declared in hub.hpp, with the bound on cold snapshot
// preparations).

#include <cstddef>
#include <cstdint>

namespace qz::engine {

// A client that holds `since_seq` within this many events of the end gets the missing events (a replay);
// otherwise the chat's state (a snapshot).
inline constexpr std::uint64_t kReplayWindow = 1024;
// Cold snapshots (long logs folded before the final lock) running at once, engine-wide.
inline constexpr std::size_t kSnapshotPreparations = 2;

}  // namespace qz::engine
