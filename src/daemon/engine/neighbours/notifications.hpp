#pragma once
// The lines the engine pushes to a client by itself, written by the side that owns the connection's framing:
// a subscription's events, its end, and the replay or snapshot that starts it. The engine gives each its
// contents (texts it serialised already) and sends the lines it gets back as they are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/line.hpp"

namespace qz::engine {

class NotificationWriter {
 public:
  virtual ~NotificationWriter() = default;

  // The start of every event line of one subscription, made once when it registers.
  virtual std::string event_prefix(std::string_view subscription_id) const = 0;
  // The rest of an event line after any subscription's prefix, made once per event for every subscription
  // it goes to. `event_json` is the event's text (seq, at_ms, payload).
  virtual text::SharedText event(std::uint64_t seq, std::string_view event_json) const = 0;
  // The subscription ended by the daemon, for `reason` ("session_gone", "lagged").
  virtual std::string detached(std::string_view subscription_id, std::string_view reason) const = 0;
  // The events after the client's last one, each its logged text as it is.
  virtual std::string replay(std::string_view subscription_id, std::span<const std::string_view> event_jsons,
                             std::uint64_t high_water_seq) const = 0;
  // The same line's text before its events and after them, for events sent from where they are kept.
  virtual std::string replay_head(std::string_view subscription_id) const = 0;
  virtual std::string replay_tail(std::uint64_t high_water_seq) const = 0;
  // The chat as it stands (`session_json`, the session object's text) and the seq it stands at.
  virtual std::string snapshot(std::string_view subscription_id, std::string_view session_json,
                               std::uint64_t event_seq) const = 0;
  // The same line in two halves around the session object, for a maker that writes the object itself.
  virtual void begin_snapshot(std::string& out, std::string_view subscription_id) const = 0;
  virtual void end_snapshot(std::string& out, std::uint64_t event_seq) const = 0;
};

}  // namespace qz::engine
