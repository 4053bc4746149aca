#pragma once
// The message and thought chunks that make up most of a streamed turn, read straight from their line when it
// is laid out as agents write them:
//   {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":S,"update":{"sessionUpdate":K,
//    ["messageId":M,]"content":{"type":"text","text":T}}}}
// and mapped without a tree. Every other line takes the general path (classify, then the session update's
// handler); both give the same events in the same order.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agents/acp/shared.hpp"

namespace qz::adapters::agents::acp::adapter {

struct ExactChunk {
  bool thought = false;         // agent_thought_chunk, else agent_message_chunk
  std::string_view session_id;  // views into the line
  std::optional<std::string_view> message_id;
  std::string_view text;  // into the line, or into `scratch` when it had escapes
  std::string scratch;
};
// Whether `line` is such a chunk, read into `out` (which must stay where it is while its views are used).
bool read_exact_chunk(std::string_view line, ExactChunk& out);

// Emits the events of `line` when it is such a chunk, taking the line as their raw frame. False, with the
// line untouched, for anything else: the general path reads it then, to the same events.
bool emit_exact_chunk(Shared& sh, std::string& line);

}  // namespace qz::adapters::agents::acp::adapter
