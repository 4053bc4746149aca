#pragma once
// Pure translations between the app-server's JSON and the protocol's records: thread items, the failure
// code of a failed turn, the answers to command and file-change approvals, and goals. None of them fails:
// every shape of input gives an output.

#include <optional>

#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "protocol/items.hpp"
#include "protocol/session.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::map {

// One app-server thread item (tagged by `type`) as the transcript shows it; kinds it does not know become
// tool calls named after their type.
protocol::items::ItemPayload map_item_payload(const json::Value& item);

// `rate_limited` for a usage-limit failure, the window read from the chat's usage record; else none.
std::optional<protocol::events::TurnErrorCode> turn_error_code(const json::Value& error,
                                                               const protocol::events::UsageInfo& usage);

// {"decision": ...} for `item/commandExecution/requestApproval` and `execCommandApproval`.
json::Value command_execution_decision(const protocol::approvals::ApprovalDecision& decision);
// {"decision": ...} for `item/fileChange/requestApproval` and `applyPatchApproval`.
json::Value file_change_decision(const protocol::approvals::ApprovalDecision& decision);

// A goal object of the app-server; none without a string `objective`.
std::optional<protocol::session::GoalInfo> map_goal(const json::Value& goal);

}  // namespace qz::adapters::agents::codex::map
