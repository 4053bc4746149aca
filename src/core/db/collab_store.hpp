#pragma once
// The collaboration message store's records: a stored message with its delivery bookkeeping, what a sender
// hands in, and the outcome of an insertion. The operations are methods of Db (db.hpp, "collaboration
// messages"); the store keeps the books and decides nothing about who may send what.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/receipt.hpp"
#include "protocol/refs.hpp"

namespace qz::core::db::collab_store {

using protocol::collab::DeliveryState;
using protocol::collab::DeliveryWait;
using protocol::events::PeerRef;

struct MessageRow {
  std::string id;
  std::string sender_key;
  PeerRef sender_ref;
  std::optional<std::string> sender_session;
  PeerRef recipient_ref;
  std::optional<std::string> recipient_session;  // none: an outbox row for another machine
  std::string text;
  std::optional<std::string> reply_to;
  bool human = false;
  std::uint32_t hops = 0;
  DeliveryState state = DeliveryState::queued;
  std::optional<DeliveryWait> waiting;
  std::optional<std::string> reason;
  std::int64_t recipient_seq = 0;
  std::string request_id;
  std::string payload_hash;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::int64_t update_seq = 0;
  std::optional<std::string> consumed_via;  // "prompt" or "wait" once claimed
  bool wait_acked = false;
  std::int64_t sender_acked_seq = 0;
  std::optional<std::string> notify_machine;
  bool notify_pending = false;

  protocol::collab::CollabReceipt receipt() const;
  bool operator==(const MessageRow&) const = default;
};

struct NewMessage {
  std::string id;
  std::string sender_key;
  PeerRef sender_ref;
  std::optional<std::string> sender_session;
  PeerRef recipient_ref;
  std::optional<std::string> recipient_session;
  std::string text;
  std::optional<std::string> reply_to;
  bool human = false;
  std::uint32_t hops = 0;
  std::optional<DeliveryWait> waiting;
  std::string request_id;
  std::string payload_hash;
  std::optional<std::string> notify_machine;
};

// The outcome of Db::insert_message.
struct Inserted {
  MessageRow row;
};
// The sender key and request id, or the message id, were stored already: that row, nothing written.
struct Existing {
  MessageRow row;
};
// The recipient's queue is at its cap: nothing written.
struct Full {};
using Insert = std::variant<Inserted, Existing, Full>;

// The stored texts of the state and the waiting reason. Unknown stored texts read as "uncertain" and as no
// waiting reason: a row written by a newer daemon stays readable.
const char* state_text(DeliveryState s);
const char* waiting_text(DeliveryWait w);
DeliveryState parse_state(std::string_view text);
std::optional<DeliveryWait> parse_waiting(std::string_view text);

// How a recipient took a message.
inline constexpr const char* kViaPrompt = "prompt";
inline constexpr const char* kViaWait = "wait";

}  // namespace qz::core::db::collab_store
