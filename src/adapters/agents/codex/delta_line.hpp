#pragma once
// The streamed-text notifications that make up most of a turn (message, plan and reasoning text, command
// and patch output) read straight from their line into a small record and mapped without a tree. Every
// other line, and a delta of a thread other than the chat's own, takes the general path (classify, then
// handle_frame); both give the same events in the same order.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/agents/codex/shared.hpp"
#include "adapters/codec.hpp"
#include "support/error.hpp"

namespace qz::adapters::agents::codex::adapter {

struct DeltaNote {
  std::optional<std::string> thread_id;
  std::string item_id;
  std::string delta;
  bool output = false;  // command or patch output rather than text
};

// The note when `line` is a delta notification of the usual shape; none for anything else.
std::optional<DeltaNote> read_delta_note(std::string_view line);

// One line of the child's output as the reader decodes it: a delta note, or a classified frame.
using OutputLine = std::variant<DeltaNote, codec::Frame>;
Result<OutputLine> decode_output_line(std::string_view line);

// Routes one decoded line as handle_frame routes its frame. A note of another thread than the chat's own is
// classified after all and handled as a frame.
void handle_output_line(const SharedPtr& sh, std::string raw, OutputLine line);

}  // namespace qz::adapters::agents::codex::adapter
