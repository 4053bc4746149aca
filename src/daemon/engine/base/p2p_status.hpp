#pragma once
// What `system.status` tells of this process's P2P listener: set once when the endpoint binds, never cleared.

#include <string>
#include <vector>

#include "support/once_cell.hpp"

namespace qz::engine {

struct P2pListening {
  std::string endpoint_id;          // 64 hex digits
  std::vector<std::string> relays;  // in order
  std::string relay_source;         // "flag", "saved", "env", "build" or "default"
};

inline OnceCell<P2pListening> P2P_LISTENING;

}  // namespace qz::engine
