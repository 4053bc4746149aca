#pragma once
// Pure translations between OpenCode's JSON and the daemon's records: message parts to transcript items,
// permission and question requests to approvals, decisions to replies, prompts to message parts, tokens to
// turn usage. No state, no I/O, no locks: live events, history replay and reconciliation all map a part
// the same way.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "protocol/interactions.hpp"
#include "protocol/items.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::opencode::map {

// The item a message part becomes, given its message's role; none for parts the transcript does not show
// (the user's own text, step markers, snapshots and the like).
std::optional<protocol::items::ItemPayload> part_to_item_payload(const json::Value& part, std::string_view role);
// Whether the part has reached its final state (a finished tool, a closed text, a file, a retry).
bool part_is_terminal(const json::Value& part);
// OpenCode's patch text with git-style "--- a/" / "+++ b/" headers and without "Index:" or "====" lines
// before the first hunk.
std::string normalize_patch(std::string_view patch);
// A header path without trailing blanks and without one leading "a/" or "b/".
std::string header_path(std::string_view rest);
protocol::items::ToolPresentation task_presentation(const json::Value& state, const json::Value& input);
// Fills an empty diff of a file-change item from the session's change list (`GET /session/{id}/diff`
// entries): every patch whose `file` is one of the item's paths or a trailing part of it after a slash;
// whether it filled it.
bool fill_diff_from_session(protocol::items::ItemPayload& item, const std::vector<json::Value>& entries);
// The label (the child's title up to " (@") and the agent of a task call from its child session, where the
// presentation lacks them.
void enrich_task_presentation(protocol::items::ToolPresentation& p, const json::Value& child);

// A "permission.asked" request as an approval. `directory` is the session's folder, where OpenCode runs a
// command whose request names no folder of its own.
protocol::approvals::ApprovalRequest permission_asked_to_request(const json::Value& props, std::string session,
                                                                 std::string turn, std::string approval_id,
                                                                 const std::string& directory);
// A "question.asked" request as an approval whose subject is an interaction.
protocol::approvals::ApprovalRequest question_asked_to_request(const json::Value& props, std::string session,
                                                               std::string turn, std::string approval_id);
// The permission reply word ("once", "always", "reject") and message of a decision.
std::pair<std::string, std::optional<std::string>> permission_reply(
    const protocol::approvals::ApprovalDecision& decision);
// {"answers": [[...], ...]}, one list per question of the interaction, in its order.
Result<json::Value> question_reply(const protocol::interactions::InteractionRequest& interaction,
                                   const protocol::approvals::ApprovalDecision& decision);

// One prompt content block as an OpenCode message part.
json::Value content_block_to_part(const protocol::items::ContentBlock& block);
// A turn's usage from an assistant message's `tokens`; none for null.
std::optional<protocol::events::TokenUsage> map_token_usage(const json::Value& tokens,
                                                            std::optional<std::string> model);

}  // namespace qz::adapters::agents::opencode::map
