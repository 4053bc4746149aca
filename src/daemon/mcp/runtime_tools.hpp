#pragma once
// The collaboration tools of a shared harness runtime whose chats get them from a plugin instead of
// `qz mcp` (the OpenCode server): the catalogue under the names the runtime's harness shows (`collab.tools`),
// and one tool call read as the `collab.*` request `qz mcp` would send for the chat whose token it carries,
// with that request's answer as the plugin shows it (`collab.call`).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/mcp/catalogue.hpp"
#include "daemon/mcp/mapping.hpp"
#include "protocol/ids.hpp"
#include "support/json/value.hpp"

namespace qz::mcp {

// The catalogue a runtime's chats get: a chat of this daemon at the current contract.
inline constexpr Selection kRuntimeSelection{2, false, false};

// {tools: the catalogue, each with `id` and `idempotent`; instructions: the server's instructions and a
// sentence naming each tool as the harness shows it}.
json::Value runtime_tools(protocol::ids::Harness harness);

// A tool call read: the request to run (the caller's `token` among its params) and what its answer needs.
struct RuntimeCall {
  Rpc rpc;
  bool wait = false;                   // a `wait`, whose answer's cursor is acknowledged
  std::optional<std::string> machine;  // `agents_list`'s machine, which the answer is filtered to
};

// -32602 for params that are not {token, tool, arguments: {...}, …}, an unknown tool or a refused mapping.
std::variant<RuntimeCall, Refusal> read_runtime_call(const json::Value& params);

// {text, is_error: false, ack}: the request's answer rendered, `ack` the cursor of a wait's answer.
json::Value runtime_answer(const RuntimeCall& call, json::Value result);
// {text, is_error: true}: a failed request's error explained as `qz mcp` explains it.
json::Value runtime_failure(std::int64_t code, const std::string& message);

}  // namespace qz::mcp
