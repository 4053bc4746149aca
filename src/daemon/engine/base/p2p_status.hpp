#pragma once
// What `system.status` tells of the daemon's P2P listener once its endpoint is bound (p2p::Listener::listening).

#include <optional>
#include <string>
#include <vector>

namespace qz::engine {

struct P2pListening {
  std::string endpoint_id;          // 64 hex digits
  std::vector<std::string> relays;  // in order
  std::string relay_source;         // "flag", "saved", "env", "build" or "default"
};

// The daemon's P2P listener as `system.status` asks it.
class P2pStatus {
 public:
  virtual ~P2pStatus() = default;
  // None while its endpoint is not bound.
  virtual std::optional<P2pListening> listening() const = 0;
};

}  // namespace qz::engine
