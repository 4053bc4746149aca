#pragma once
// The git methods of clients: commit, push and the forge facts of a checkout. Pull requests need the forge
// tools' runner, which this gateway does not have yet: those methods answer that plainly.

#include <optional>
#include <string>

#include "daemon/rpc/context.hpp"
#include "protocol/issues.hpp"

namespace qz::rpc::git {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

// The closing phrase of a pull request for the chat's linked issue, from a checkout whose remote has the
// owner/repo path `repo` (none when it has none).
std::optional<std::string> closes(const protocol::issues::IssueLink& link, const std::optional<std::string>& repo);

}  // namespace qz::rpc::git
