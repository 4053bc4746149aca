#pragma once
// The user's collaboration settings for this machine (the content of collab.json, the `settings` of
// `collab.set_settings` and the answer of `collab.settings`), and the linked machines as `collab.links`
// lists them.

#include <cstdint>
#include <string>

#include "support/json/codec.hpp"

namespace qz::protocol::collab {

// The value of an absent `external`.
inline std::string default_external() { return "ask"; }

// Read as given: unknown keys are ignored and the texts are not checked against their value lists; the
// settings operation brings new values into range before storing them.
struct CollabSettings {
  bool enabled = false;
  std::uint32_t max_children = 0;
  std::string default_workspace;              // "shared" or "worktree"
  std::string external = default_external();  // "ask", "auto" or "off"
  bool global_access = false;
  bool operator==(const CollabSettings&) const = default;
};
QZ_JSON_RECORD(CollabSettings, (enabled, max_children, default_workspace, external, global_access),
               .defaulted("external", "global_access"))

inline constexpr std::uint32_t kMaxChildrenCeiling = 16;

// New settings brought into range: `max_children` 1..16, `default_workspace` "worktree" or else "shared",
// `external` "off" or "auto" or else "ask".
CollabSettings normalized(CollabSettings s);

// The settings of a machine without a readable collab.json.
CollabSettings builtin_settings();

// A linked machine as listed to clients; only written.
struct CollabLink {
  std::string machine;
  std::string machine_name;
  bool reachable = false;  // the last call to it got through; false before any call
  bool scoped = false;     // the link holds a token of its own instead of dialling with the pairing string
  bool operator==(const CollabLink&) const = default;
};
QZ_JSON_RECORD(CollabLink, (machine, machine_name, reachable, scoped))

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabSettings)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabLink)
