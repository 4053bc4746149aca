#pragma once
// The worktree methods of clients: list, hidden, unattached, diff, merge, create, remove and choice over
// the worktrees of a registered project. Git runs on the blocking pool, one job per request.

#include <string>
#include <vector>

#include "core/worktree/manager.hpp"
#include "daemon/rpc/context.hpp"

namespace qz::rpc::worktree {

// The file entries of a diff as clients get them ({path, status, unified} each); `review.diff` answers
// the same entries.
json::Value diff_files_json(const std::vector<core::worktree::FileDiff>& files);

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::worktree
