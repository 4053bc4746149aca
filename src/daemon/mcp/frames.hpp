#pragma once
// The frames `qz mcp` writes to its client and the shaping of a daemon answer into a tool result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.hpp"

namespace qz::mcp {

// A request's `id` as its answer carries it back: the client's own text of it (white space outside strings
// dropped), so a number keeps the form it was written in; a tree keeps 1E2 or a 30-digit integer as a
// double, and would write back 100.0 or seventeen digits.
class RequestId {
 public:
  // null
  RequestId() = default;
  // The tree's text: exact unless the id holds a number the tree keeps as a double.
  RequestId(const json::Value& id);  // NOLINT: implicit, an id is often given as a tree
  // The id of the request object `line` (valid JSON), whose tree gave `id`: read from the text when the tree
  // lost its written form.
  static RequestId of(const json::Value& id, std::string_view line);
  // The id of a request whose line is known only by its start `head`: the first `id` member of the object
  // it opens, when that member's value ends before `head` does. None when the start opens no object, or
  // breaks off (or turns out invalid) before such a member.
  static std::optional<RequestId> leading(std::string_view head);

  const std::string& text() const { return text_; }

 private:
  std::string text_ = "null";
};

// The line of a frame, without its line feed: {jsonrpc, id, result}
std::string result_frame(const RequestId& id, const json::Value& result);
// {jsonrpc, id, error: {code, message}}
std::string error_frame(const RequestId& id, std::int64_t code, std::string_view message);
// The `result` of a tools/call: {content: [{type: "text", text}]}, plus `isError: true` for a failure.
json::Value text_result(std::string text, bool is_error);

// `agents` rows kept only when their `machine` or `machine_name` equals `machine` (ASCII case ignored);
// everything else, and any answer without a non-empty `agents` array, unchanged.
json::Value filter_machine(json::Value answer, const std::optional<std::string>& machine);

// A daemon answer as the agent reads it: JSON with two-space indentation, keys in the answer's order.
std::string render_answer(const json::Value& answer);

}  // namespace qz::mcp
