/*
 * Hands the engine's pushed lines to the wire layer's line builders through the engine's own
 * NotificationWriter interface, so that the engine needs no knowledge of the framing.
 */
#include "daemon/server/notifications.hpp"

#include "daemon/wire/notifications.hpp"

namespace qz::server {

namespace {

// Lines can be built whole or in pieces. event() takes no subscription id, so its shared text can
// serve many subscriptions, each with its own event_prefix. replay_head and replay_tail divide the
// arguments of replay: the id goes in first, the high-water sequence number last. begin_snapshot
// and end_snapshot do the same for snapshot, writing into the caller's string, and must be called
// in that order.
class RpcNotifications final : public engine::NotificationWriter {
 public:
  std::string event_prefix(std::string_view subscription_id) const override {
    return wire::event_line_prefix(subscription_id);
  }
  text::SharedText event(std::uint64_t seq, std::string_view event_json) const override {
    return wire::share_event(seq, event_json);
  }
  std::string detached(std::string_view subscription_id, std::string_view reason) const override {
    return wire::detached_line(subscription_id, reason);
  }
  std::string replay(std::string_view subscription_id, std::span<const std::string_view> event_jsons,
                     std::uint64_t high_water_seq) const override {
    return wire::replay_line(subscription_id, event_jsons, high_water_seq);
  }
  std::string replay_head(std::string_view subscription_id) const override {
    return wire::replay_line_head(subscription_id);
  }
  std::string replay_tail(std::uint64_t high_water_seq) const override {
    return wire::replay_line_tail(high_water_seq);
  }
  std::string snapshot(std::string_view subscription_id, std::string_view session_json,
                       std::uint64_t event_seq) const override {
    return wire::snapshot_line(subscription_id, session_json, event_seq);
  }
  void begin_snapshot(std::string& out, std::string_view subscription_id) const override {
    wire::begin_snapshot_line(out, subscription_id);
  }
  void end_snapshot(std::string& out, std::uint64_t event_seq) const override {
    wire::end_snapshot_line(out, event_seq);
  }
};

}  // namespace

std::shared_ptr<const engine::NotificationWriter> make_notification_writer() {
  return std::make_shared<const RpcNotifications>();
}

}  // namespace qz::server
