#pragma once
// The process-wide listener cells: filled once when this process's endpoint binds, never cleared.

#include "daemon/p2p/relays.hpp"
#include "support/once_cell.hpp"

namespace qz::p2p {

// The relays the listening endpoint uses and where they came from.
inline OnceCell<ResolvedRelays> LISTENER_RELAY;

}  // namespace qz::p2p
