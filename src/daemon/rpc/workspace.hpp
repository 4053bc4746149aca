#pragma once
// The workspace methods: `workspace.list`, `workspace.add`, `workspace.set_label` and
// `workspace.set_hidden`. Every change is written to the database first and to the engine's workspace
// list second, and advances the session-list version (session records carry their workspace's label and
// hidden time). The few database calls run inline on the request's task.

#include <string>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::workspace {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::workspace
