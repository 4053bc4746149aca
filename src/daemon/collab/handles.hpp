#pragma once
// A chat's address among the user's machines: "{machine id}/{session id}", compared byte for byte. A
// session id beginning "ext-" names an external participant of the machine that holds it.

#include <optional>
#include <string>
#include <string_view>

namespace qz::collab::handles {

struct Handle {
  std::string machine;
  std::string session_id;

  // Trimmed; split at the first "/" (none when either side is empty); without a slash the whole text is
  // a session of `default_machine`.
  static std::optional<Handle> parse(std::string_view text, std::string_view default_machine);
  std::string text() const { return machine + "/" + session_id; }
  bool operator==(const Handle&) const = default;
};

// Whether a session id names an external participant.
inline bool is_external(std::string_view session_id) { return session_id.starts_with("ext-"); }

}  // namespace qz::collab::handles
