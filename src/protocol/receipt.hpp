#pragma once
// The delivery receipt of one collaboration message, and how a watched chat changed.

#include <optional>
#include <string>

#include "support/json/json.hpp"

namespace qz::protocol::collab {

enum class DeliveryState { queued, submitting, delivered, uncertain, failed };
QZ_JSON_ENUM(DeliveryState, queued, submitting, delivered, uncertain, failed)

// Why a queued message is held back.
enum class DeliveryWait { turn, approval, paused, pull, offline };
QZ_JSON_ENUM(DeliveryWait, turn, approval, paused, pull, offline)

struct CollabReceipt {
  std::string message_id;
  std::string request_id;
  std::string to;
  DeliveryState state = DeliveryState::queued;
  std::optional<DeliveryWait> waiting;
  std::optional<std::string> reason;
  bool operator==(const CollabReceipt&) const = default;
};
QZ_JSON_RECORD(CollabReceipt, (message_id, request_id, to, state, waiting, reason))

// What a wait reports about a chat it watches; only written.
enum class ActivityChange {
  snapshot,  // the first report of a watch
  turn_started,
  turn_ended,
  turn_failed,
  interrupted,
  approval_required,
  archived,
  contact_lost,  // its machine did not answer
  state,
};
QZ_JSON_ENUM(ActivityChange, snapshot, turn_started, turn_ended, turn_failed, interrupted, approval_required, archived,
             contact_lost, state)

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::DeliveryState)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::DeliveryWait)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabReceipt)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ActivityChange)
