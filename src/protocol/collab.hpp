#pragma once
// The user's collaboration settings for this machine: the content of collab.json, the `settings` of
// `collab.set_settings` and the answer of `collab.settings`.

#include <cstdint>
#include <string>

#include "support/json/record.hpp"

namespace qz::protocol::collab {

// The value of an absent `external`.
inline std::string default_external() { return "ask"; }

// Read as given: unknown keys are ignored and the texts are not checked against their value lists; the
// settings operation brings new values into range before storing them.
struct CollabSettings {
  bool enabled = false;
  std::uint32_t max_children = 0;
  std::string default_workspace;       // "shared" or "worktree"
  std::string external = default_external();  // "ask", "auto" or "off"
  bool global_access = false;
  bool operator==(const CollabSettings&) const = default;
};
QZ_JSON_RECORD(CollabSettings, (enabled, max_children, default_workspace, external, global_access),
               .defaulted("external", "global_access"))

}  // namespace qz::protocol::collab
