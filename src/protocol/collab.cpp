/*
 * Brings collaboration settings into range and supplies the built-in set.
 */
#include "protocol/collab.hpp"

#include <algorithm>

namespace qz::protocol::collab {

CollabSettings normalized(CollabSettings s) {
  // 0 becomes 1 and 40 becomes 16.
  s.max_children = std::clamp<std::uint32_t>(s.max_children, 1, kMaxChildrenCeiling);
  if (s.default_workspace != "worktree") s.default_workspace = "shared";
  // Matching is exact, so "Auto" becomes "ask".
  if (s.external != "off" && s.external != "auto") s.external = default_external();
  return s;
}

CollabSettings builtin_settings() { return CollabSettings{true, 8, "shared", default_external(), true}; }

}  // namespace qz::protocol::collab
