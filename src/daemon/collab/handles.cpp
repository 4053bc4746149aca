/*
 * Parses the text form of a chat's address into machine and session.
 */
#include "daemon/collab/handles.hpp"

#include "support/text.hpp"

namespace qz::collab::handles {

std::optional<Handle> Handle::parse(std::string_view raw, std::string_view default_machine) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return std::nullopt;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Handle{std::string(default_machine), std::string(text)};
  // "/x" and "m/" are refused, while "m/a/b" is machine "m" with session "a/b", since only the
  // first slash splits.
  if (slash == 0 || slash + 1 == text.size()) return std::nullopt;
  return Handle{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

}  // namespace qz::collab::handles
