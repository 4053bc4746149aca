#pragma once
// The streamed-text notifications that make up most of a turn (message, plan and reasoning text, command
// and patch output), and the turn, status and token-usage notifications around them, read straight from
// their line into a small record and mapped without a tree. Every other line, and a note of a thread other
// than the chat's own, takes the general path (classify, then handle_frame); both give the same events in
// the same order.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/agents/codex/shared.hpp"
#include "adapters/agents/codex/usage.hpp"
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

// A turn or status notification (turn/started, turn/completed, thread/status/changed), its fields as the
// general path reads them.
struct TurnNote {
  enum class Kind { status_changed, turn_started, turn_completed };
  Kind kind = Kind::status_changed;
  std::optional<std::string> thread_id;
  bool has_turn = false;  // "turn" is an object
  std::optional<std::string> turn_id;
  std::optional<std::string> turn_status;
  json::Value error;    // the turn's error member, null when it has none
  bool active = false;  // the status's type is "active"
  bool waiting_on_user = false;
};

// The note when `line` is such a notification of the usual shape; none for anything else.
std::optional<TurnNote> read_turn_note(std::string_view line);

// A delta notification laid out exactly as the app-server writes them:
// {"method":M,"params":{"threadId":T,"turnId":U,"itemId":I,"delta":D},"emittedAtMs":N}, ids plain ASCII.
struct ExactDelta {
  std::string_view thread;  // views into the line
  std::string_view item;
  std::string delta;
  bool output = false;  // command or patch output rather than text
};
std::optional<ExactDelta> read_exact_delta(std::string_view line);

// An agent message's item/started or item/completed notification laid out exactly as the app-server writes
// them (the item's members in its order; the members the chat does not use may hold any value).
struct ExactMessageItem {
  bool completed = false;
  std::string_view id;  // views into the line
  std::string_view thread;
  std::string_view turn;
  std::string text;
};
std::optional<ExactMessageItem> read_exact_message_item(std::string_view line);

// A `thread/tokenUsage/updated` notification laid out exactly as the app-server writes it (every count of
// `total` and `last` in its order, a context window); none for anything else.
struct ExactTokenUsage {
  std::string_view thread;  // a view into the line
  map::TokenUsageReport report;
};
std::optional<ExactTokenUsage> read_exact_token_usage(std::string_view line);

// Emits the events of `line` when it is one of the notifications above, of the chat's own thread, taking the
// line as the events' raw frame. False, with the line untouched, for anything else: the general path reads it
// then, to the same events.
bool emit_exact_line(Shared& sh, std::string& line);

// Such a notification laid out exactly as the app-server writes it (a turn's members in its order, those the
// chat does not use holding any value; no turn error; a status with no flags); none for anything else.
std::optional<TurnNote> read_exact_turn_note(std::string_view line);

// One line of the child's output as the reader decodes it: a note read straight, or a classified frame.
using OutputLine = std::variant<DeltaNote, TurnNote, codec::Frame>;
Result<OutputLine> decode_output_line(std::string_view line);

// Routes one decoded line as handle_frame routes its frame. A note of another thread than the chat's own is
// classified after all and handled as a frame.
void handle_output_line(const SharedPtr& sh, std::string raw, OutputLine line);

}  // namespace qz::adapters::agents::codex::adapter
