#pragma once
// The pending approvals of every chat, and the user's answers to them: `approval.pending` and
// `approval.respond`.

#include <string>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::approval {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::approval
