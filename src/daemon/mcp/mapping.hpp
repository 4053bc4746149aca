#pragma once
// One tool call turned into one `collab.*` request: the method and its parameters, built only from the
// arguments the tool names (unknown ones, a caller's own `token` or `request_id` included, are dropped).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include "support/json/json.hpp"

namespace qz::mcp {

struct Rpc {
  std::string method;
  json::Value params;  // always an object
};

struct Refusal {
  std::int64_t code = 0;
  std::string message;
};

// Every key of `arguments` that rpc_for (or a caller filtering `agents_list` by `machine`) looks at, for any
// tool; the others are dropped unread.
inline constexpr std::array<std::string_view, 18> kArgumentKeys = {
    "agent", "query", "machine", "limit",    "cursor", "include_archived", "prompt", "folder", "workspace", "title",
    "model", "to",    "text",    "reply_to", "watch",  "timeout_s",        "handle", "view"};

// `arguments` must be an object. `saved_cursor` is the last acknowledged wait cursor; `request_id` the one
// to send with `send` and `dispatch` (a fresh UUID when absent). Unknown tools: -32602 "unknown tool: {}"; a
// `wait` whose `timeout_s` is neither a number nor null: -32602 "invalid params: …".
std::variant<Rpc, Refusal> rpc_for(const std::string& tool, json::Value arguments, std::uint32_t contract,
                                   const std::optional<std::string>& saved_cursor,
                                   const std::optional<std::string>& request_id);

}  // namespace qz::mcp
