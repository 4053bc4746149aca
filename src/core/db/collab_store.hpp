#pragma once
// Collaboration's store: the messages with their delivery bookkeeping, paused receptions and external
// participants (MessageStore), and its records: a stored message, what a sender hands in, and the outcome of
// an insertion. The store keeps the books and decides nothing about who may send what. Blocking and locking
// as store.hpp says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/db/store.hpp"
#include "protocol/receipt.hpp"
#include "protocol/refs.hpp"
#include "support/error.hpp"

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

namespace qz::core::db {

class MessageStore : public Store {
 public:
  explicit MessageStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  // Each is one hold of the mutex; the multi-statement ones run in one transaction, so a failure leaves no
  // trace. Every move renews the row's change number (one sequence over the whole table) and raises
  // notify_pending when the row names a machine to notify.
  Result<std::optional<collab_store::MessageRow>> get_message(std::string_view id);
  // By sender key and request id, or by message id.
  Result<std::optional<collab_store::MessageRow>> find_message(std::string_view sender_key, std::string_view request_id,
                                                               std::optional<std::string_view> id);
  Result<std::uint64_t> queued_count(std::string_view recipient_session);
  Result<std::vector<std::string>> recipients_with_queued();
  // Rows waiting to leave for another machine, oldest first.
  Result<std::vector<collab_store::MessageRow>> pending_outbox();
  // Rows whose latest change their notify_machine has not been told of, oldest change first.
  Result<std::vector<collab_store::MessageRow>> pending_notifications();
  // Taken by the recipient's wait and not acknowledged, in inbox order.
  Result<std::vector<collab_store::MessageRow>> unacked_wait_messages(std::string_view recipient_session);
  // The sender's own agent messages whose latest change it has not acknowledged, oldest change first.
  Result<std::vector<collab_store::MessageRow>> unacked_delivery_updates(std::string_view sender_session,
                                                                         std::int64_t limit);
  // Dedupe (sender key and request id, or id) first, then the cap on the recipient's queued messages; a new
  // row starts queued with the next inbox position of its recipient (never reused).
  Result<collab_store::Insert> insert_message(const collab_store::NewMessage& m, std::optional<std::uint64_t> cap);
  // The oldest `limit` queued messages of the recipient: to delivered with via "wait", else to submitting.
  Result<std::vector<collab_store::MessageRow>> claim_queued(std::string_view recipient_session, std::int64_t limit,
                                                             std::string_view via);
  // Every queued message of the recipient to failed.
  Result<std::vector<collab_store::MessageRow>> fail_queued(std::string_view recipient_session,
                                                            std::string_view reason);
  // Marks the recipient's queued messages with the waiting reason; rows that carry it already are left out.
  Result<std::vector<collab_store::MessageRow>> set_queued_waiting(std::string_view recipient_session,
                                                                   collab_store::DeliveryWait waiting);
  // Start-up: every submitting message to uncertain.
  Result<std::vector<collab_store::MessageRow>> recover_submitting(std::string_view reason);
  // Start-up: every message a chat took through a wait and never acknowledged to uncertain, no longer to be
  // taken again (the chat's harness, and the cursor it held, went with the last daemon).
  Result<std::vector<collab_store::MessageRow>> recover_chat_waits(std::string_view reason);
  // The chat is archived or deleted: its queued messages fail; deleted also fails its own queued outbox rows
  // and blanks the text of every settled message it sent or received.
  Result<std::vector<collab_store::MessageRow>> recipient_gone(std::string_view session_id, std::string_view reason,
                                                               bool deleted);
  // Moves one message when its state is among `expected` (none: any); none when no row, not expected, or
  // nothing would change.
  Result<std::optional<collab_store::MessageRow>> set_message_state(
      std::string_view id, const std::optional<std::vector<collab_store::DeliveryState>>& expected,
      collab_store::DeliveryState state, std::optional<collab_store::DeliveryWait> waiting,
      std::optional<std::string_view> reason);
  Result<void> ack_wait_messages(std::string_view recipient_session, const std::vector<std::string>& ids);
  // Raises sender_acked_seq (never lowers it) on the sender's own messages.
  Result<void> ack_delivery_updates(std::string_view sender_session,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& acks);
  // Clears notify_pending only while the row is still at the change that was pushed.
  Result<void> clear_notification(std::string_view id, std::int64_t update_seq);
  // True when a row was added or removed.
  Result<bool> set_reception_paused(std::string_view session_id, bool paused);
  Result<std::vector<std::string>> paused_sessions();
  Result<void> upsert_external(std::string_view id, std::string_view title);
  Result<std::vector<std::pair<std::string, std::string>>> list_externals();
};

}  // namespace qz::core::db
