#include "protocol/issues.hpp"

namespace qz::protocol::issues {

std::optional<IssueLink> read_stored_issue(std::string_view text) {
  auto r = json::from_text<IssueLink>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace qz::protocol::issues
