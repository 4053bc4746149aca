#pragma once
// The pure mappings between the Agent Client Protocol's records (JSON as the agent writes them) and the
// daemon's own: tool calls, plans and commands to items, prompts to ACP content, stop reasons and usage,
// permission and elicitation requests to approvals and back. Nothing here blocks or keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "protocol/interactions.hpp"
#include "protocol/items.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::acp::map {

namespace items = protocol::items;

// ---- tool calls, plans and commands

// `tool_call` is the stored ACP tool call (toolCallId, title, kind, status, content, locations, rawInput,
// rawOutput, _meta); missing members read as absent.
items::ItemPayload tool_call_to_item_payload(const json::Value& tool_call, bool subagent);
bool is_subagent_tool_call(const json::Value* meta, const json::Value* raw_input);
std::optional<std::string> mcp_tool_name(const json::Value* meta, const std::string& title);
std::string tool_call_output_text(const json::Value& content);
std::string diff_unified(const json::Value& diff_item);
std::optional<std::pair<std::string, items::UnifiedDiff>> diff_content(const json::Value& content);
items::ToolKind tool_kind(const json::Value& acp_kind);
items::ItemPayload plan_to_item_payload(const json::Value& plan_entries);
std::vector<protocol::session::SlashCommand> map_commands(const json::Value& available);

// ---- prompts and their ends

json::Value content_block_to_acp(const items::ContentBlock& block);

enum class Stop { end_turn, max_tokens, max_turn_requests, refusal, cancelled, unrecognized };
struct StopReason {
  Stop stop = Stop::end_turn;
  std::string text;  // the unrecognised text
};
StopReason prompt_stop(const json::Value& result);
bool fold_turn_usage(protocol::events::UsageInfo& usage, const json::Value& u);
protocol::events::TokenUsage map_token_usage(const json::Value& u, const std::optional<std::string>& model);

// ---- requests that wait for the user

// Options read by the schema (optionId, name, kind strings); others are skipped with a warning.
json::Value read_permission_options(const json::Value& params);
protocol::approvals::ApprovalSubject tool_call_update_to_approval_subject(const json::Value& tool_call);
// The option answering `decision`, or none.
std::optional<std::string> select_permission_option(const json::Value& options,
                                                    const protocol::approvals::ApprovalDecision& decision);
Result<protocol::interactions::InteractionRequest> elicitation_to_interaction(const json::Value& params);
// The `elicitation/create` result, or the text refusing the decision.
Result<json::Value> elicitation_response(const protocol::interactions::InteractionRequest& req,
                                         const protocol::approvals::ApprovalDecision& decision);

}  // namespace qz::adapters::agents::acp::map
