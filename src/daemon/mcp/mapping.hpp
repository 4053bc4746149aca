#pragma once
// One tool call turned into one `collab.*` request: the method and its parameters, built only from the
// arguments the tool names (unknown ones, a caller's own `token` or `request_id` included, are dropped).

#include <cstdint>
#include <optional>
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

// `arguments` must be an object. `saved_cursor` is the last acknowledged wait cursor; `request_id` the one
// to send with `send` and `dispatch` (a fresh UUID when absent). Unknown tools: -32602 "unknown tool: {}".
std::variant<Rpc, Refusal> rpc_for(const std::string& tool, json::Value arguments, std::uint32_t contract,
                                   const std::optional<std::string>& saved_cursor,
                                   const std::optional<std::string>& request_id);

}  // namespace qz::mcp
