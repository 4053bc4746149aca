#pragma once
// The lines the daemon pushes to a client by itself: a subscription's events, its end, the replay and the
// snapshot that start it. Each is one compact JSON line, written by hand around texts already serialised
// (an event is serialised once for its log line and every subscriber).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/line.hpp"

namespace qz::wire {

// The start of every `event` line of one subscription, built once:
// {"method":"event","params":{"subscription_id":"…","seq":
std::string event_line_prefix(std::string_view subscription_id);
// The rest of an `event` line after the prefix, the same for every subscription:
// seq + ,"event": + the event's text + }}
std::string event_line_tail(std::uint64_t seq, std::string_view event_json);
// That rest made once for every subscription the event goes to.
text::SharedText share_event(std::uint64_t seq, std::string_view event_json);

// {"method":"detached","params":{"subscription_id":…,"reason":…}}
std::string detached_line(std::string_view subscription_id, std::string_view reason);

// {"method":"replay","params":{"subscription_id":…,"events":[…],"high_water_seq":N}}, each event copied
// verbatim from its logged text.
std::string replay_line(std::string_view subscription_id, std::span<const std::string_view> event_jsons,
                        std::uint64_t high_water_seq);
// The same line's text before its events and after them, for a line whose events are kept elsewhere.
std::string replay_line_head(std::string_view subscription_id);
std::string replay_line_tail(std::uint64_t high_water_seq);

// {"method":"snapshot","params":{"subscription_id":…,"session":{…},"event_seq":N}}; `session_json` is the
// session object's text.
std::string snapshot_line(std::string_view subscription_id, std::string_view session_json, std::uint64_t event_seq);
// The same line in two halves around the session's JSON, for a writer of that JSON into the line itself.
void begin_snapshot_line(std::string& out, std::string_view subscription_id);
void end_snapshot_line(std::string& out, std::uint64_t event_seq);

}  // namespace qz::wire
