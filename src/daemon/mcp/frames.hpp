#pragma once
// The frames `qz mcp` writes to its client and the shaping of a daemon answer into a tool result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.hpp"

namespace qz::mcp {

// {jsonrpc, id, result}
json::Value result_frame(json::Value id, json::Value result);
// {jsonrpc, id, error: {code, message}}
json::Value error_frame(json::Value id, std::int64_t code, std::string message);
// The `result` of a tools/call: {content: [{type: "text", text}]}, plus `isError: true` for a failure.
json::Value text_result(std::string text, bool is_error);

// `agents` rows kept only when their `machine` or `machine_name` equals `machine` (ASCII case ignored);
// everything else, and any answer without a non-empty `agents` array, unchanged.
json::Value filter_machine(json::Value answer, const std::optional<std::string>& machine);

// A daemon answer as the agent reads it: JSON with two-space indentation, keys in the answer's order.
std::string render_answer(const json::Value& answer);

}  // namespace qz::mcp
