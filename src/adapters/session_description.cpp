/*
 * Looks for the collaboration server by name alone, whatever its command or arguments; an empty
 * list gives false.
 */
#include "adapters/session_description.hpp"

#include <algorithm>

namespace qz::adapters::session_spec {

bool carries_collab(const std::vector<McpServerSpec>& servers) {
  return std::any_of(servers.begin(), servers.end(),
                     [](const McpServerSpec& s) { return s.name == kCollabServerName; });
}

}  // namespace qz::adapters::session_spec
