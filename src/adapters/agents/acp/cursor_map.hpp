#pragma once
// Cursor's extensions of ACP: `cursor/ask_question` (questions with offered options) and
// `cursor/create_plan` (a plan to accept or reject), as interactions and back.

#include <vector>

#include "protocol/approvals.hpp"
#include "protocol/interactions.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::acp::map {

Result<protocol::interactions::InteractionRequest> cursor_question_to_interaction(const json::Value& params);
std::vector<protocol::interactions::InteractionOption> cursor_question_options(const json::Value& options);
Result<json::Value> cursor_question_response(const protocol::interactions::InteractionRequest& req,
                                             const protocol::approvals::ApprovalDecision& decision);
Result<protocol::interactions::InteractionRequest> cursor_plan_to_interaction(const json::Value& params);
// Never fails: the decision was checked before.
json::Value cursor_plan_response(const protocol::approvals::ApprovalDecision& decision);

}  // namespace qz::adapters::agents::acp::map
