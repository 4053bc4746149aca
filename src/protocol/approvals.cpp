/*
 * Makes approval ids, parses a JSON list of pending requests and reduces a decision to a short
 * text.
 */
#include "protocol/approvals.hpp"

#include "support/text.hpp"

namespace qz::protocol::approvals {

std::string new_approval_id() { return "a-" + text::uuid_v4(); }

Result<std::vector<ApprovalRequest>> read_pending(std::string_view text) {
  return json::from_text<std::vector<ApprovalRequest>>(text);
}

std::string decision_summary(const ApprovalDecision& decision) {
  if (const auto* a = std::get_if<Allow>(&decision)) {
    // Indexes follow the alternative order in AllowScope, so reordering that variant would change
    // these texts.
    switch (a->scope.index()) {
      case 0: return "allow-once";
      case 1: return "allow-session";
      default: return "allow-persist";
    }
  }
  // Only presence is tested: an empty message gives "deny: ".
  if (const auto* d = std::get_if<Deny>(&decision)) return d->message ? "deny: " + *d->message : "deny";
  return "cancel-turn";
}

}  // namespace qz::protocol::approvals
