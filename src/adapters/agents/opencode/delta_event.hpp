#pragma once
// The part deltas that make up most of a turn's event stream, read straight from the event's text into a
// small record and mapped without a tree. Every other event, or one of another shape, takes the general
// path (handle_raw_event); both give the same events in the same order.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agents/opencode/shared.hpp"

namespace qz::adapters::agents::opencode::adapter {

struct PartDelta {
  std::string session_id;
  std::string part_id;
  std::string field;
  std::string delta;
};

// The delta when `raw` is a `message.part.delta` event of the usual shape; none for anything else.
std::optional<PartDelta> read_part_delta(std::string_view raw);

// A delta laid out exactly as the server writes them:
// {"id":E,"type":"message.part.delta","properties":{"sessionID":S,"messageID":M,"partID":P,"field":F,"delta":D}},
// ids and field plain ASCII. Read into `out`, whose views point into `raw` (or, for a delta that needed
// decoding, into `out.decoded`); false for anything else.
struct ExactPartDelta {
  std::string_view session_id;
  std::string_view part_id;
  std::string_view field;
  std::string_view delta;
  std::string decoded;
};
bool read_exact_part_delta(std::string_view raw, ExactPartDelta& out);

// Handles `raw` as handle_raw_event would when it is such a delta (emitting to its chat, if the server
// knows the chat); false when it is not, and nothing was done.
bool handle_part_delta(EventRun& run, std::string_view raw);
// The same for a delta of the exact layout only. `raw` need not be valid UTF-8: a line this reads is.
bool handle_exact_part_delta(EventRun& run, std::string_view raw);

}  // namespace qz::adapters::agents::opencode::adapter
