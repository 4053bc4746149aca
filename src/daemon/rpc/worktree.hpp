#pragma once
// The worktree methods of clients: list, hidden, unattached, diff, merge, create, remove and choice over
// the worktrees of a registered project. Git runs on the blocking pool, one job per request.

#include <string>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::worktree {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::worktree
