#pragma once
// Claude Code's permission prompts, both ways: the answer objects written back for a tool-permission
// request, the permission-update suggestions shown with an approval, and the kind of a tool. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/approvals.hpp"
#include "protocol/items.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::claude::map {

// {"behavior":"deny","message": message or "denied"}.
json::Value deny_response(const std::optional<std::string>& message);

struct AllowAnswer {
  json::Value answer;
  bool fell_back = false;  // the scope asked for more than once and nothing could be attached
};
// {"behavior":"allow"[, "updatedInput"][, "updatedPermissions":[one update]]}.
AllowAnswer allow_response(const std::optional<json::Value>& updated_input,
                           const protocol::approvals::AllowScope& scope, const json::Value& request);

protocol::approvals::RuleSuggestion map_suggestion(const json::Value& suggestion);

protocol::items::ToolKind tool_kind(std::string_view name);

}  // namespace qz::adapters::agents::claude::map
