#pragma once
// The session methods that change one thing about a chat: its settings (title, model, effort, goal, issue,
// hidden, pinned, last seen, account, continuing after a limit), its approval mode with the backlog it
// answers, and archiving or deleting it. Each answers an empty object on success.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::session {

// The log target of these methods.
inline constexpr std::string_view kLogTarget = "qz::rpc::session";

// Whether `method` is one of those served by handle_settings.
bool is_settings_method(std::string_view method);

rt::awaitable<Outcome> handle_settings(const RequestCtx& ctx, const std::string& method, json::Value params);

// `session.set_approval_mode`: stores the mode before the chat runs by it; switching to "auto" then answers
// the chat's waiting command, file-write and tool approvals with allow-once.
rt::awaitable<Outcome> set_approval_mode(std::shared_ptr<engine::Engine> engine, json::Value params);

// The approvals of the chat that "auto" answers: pending, not orphaned, and of kind command, file write or
// tool. Takes the pending table's lock, then the orphaned set's; in the table's order.
std::vector<std::string> backlog_approval_ids(engine::Engine& engine, std::string_view session_id);

}  // namespace qz::rpc::session
