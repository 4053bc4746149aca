#pragma once
// The collaboration tools of a shared harness runtime whose chats get them from a plugin instead of
// `qz mcp` (the OpenCode server): `collab.tools` lists them under the names the runtime's harness shows,
// and `collab.call` runs one tool call as the `collab.*` method `qz mcp` would send, through the method
// table, for the chat whose token the call carries.

#include "daemon/rpc/collab/answer.hpp"
#include "protocol/ids.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

// {tools: the catalogue (contract 2, a chat of this daemon) each with `id` and `idempotent`,
//  instructions: the server's instructions and a sentence naming each tool as the harness shows it}.
json::Value runtime_tools(protocol::ids::Harness harness);

Outcome tools_method(RequestCtx ctx, protocol::params::CollabToolsParams p);

// {text, is_error, ack}: a tool's failure is an answer with `is_error` true; only a malformed call, an
// unknown tool or a refused mapping is an RPC error.
rt::awaitable<Outcome> runtime_call(RequestCtx ctx, json::Value params);

}  // namespace qz::rpc::collab
