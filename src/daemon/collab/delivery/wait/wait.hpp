#pragma once
// The long poll through which a chat or an outside participant takes what collaboration has for it: the
// messages addressed to it (claimed from its queue, so delivery does not write them into a turn), the
// latest delivery state of the messages it sent, and the activity of the chats it watches. A wait answers
// as soon as a pass finds anything, else when its time limit (at most 50 s) passes; it sleeps between
// passes until the delivery state's change counter or the session-list version moves.
//
// Delivery through a wait is at least once: a message it took comes back in every later wait of the same
// caller until the caller presents the cursor of the answer that carried it (to its next wait or to `ack`).
// One wait per caller runs at a time; while it runs the drain leaves the caller's messages to it.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/collab/parts.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/delivery/wait/cursor.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/collab_answers.hpp"

namespace qz::collab::delivery {

// Registers its caller in the waiting set for as long as it lives; dropping it removes the caller and
// kicks delivery, so messages still queued reach the chat's turns again.
class WaitGuard {
 public:
  // None when a wait of the caller already runs.
  static std::optional<WaitGuard> enter(DeliveryPtr d, std::string caller);
  WaitGuard(WaitGuard&& other) noexcept;
  WaitGuard& operator=(WaitGuard&&) = delete;
  ~WaitGuard();

 private:
  WaitGuard(DeliveryPtr d, std::string caller) : d_(std::move(d)), caller_(std::move(caller)) {}
  DeliveryPtr d_;
  std::string caller_;
};

}  // namespace qz::collab::delivery

namespace qz::collab::delivery::wait {

// The most messages and delivery updates one answer carries; the longest wait.
inline constexpr std::size_t kAnswerLimit = 50;
inline constexpr std::uint64_t kLongestWaitMs = 50000;

// The caller of a wait or an ack: the chat or outside participant holding `token`, with its record.
std::variant<access::Principal, CollabError> waiting_caller(const Collab& collab, const access::Chats& chats,
                                                            const std::string& token);

// The events found and the cursor that acknowledges them, or the refusal.
rt::awaitable<Result<protocol::collab::CollabWaitAnswer, CollabError>> wait(std::shared_ptr<Collab> collab,
                                                                            DeliveryPtr d,
                                                                            protocol::params::CollabWaitParams params);
// Records what the cursor acknowledges, without waiting (it may run beside the caller's wait). Blocking.
std::optional<CollabError> ack(const Collab& collab, const Parts& parts, const std::string& token,
                               const std::string& cursor);
// The cursor's messages and delivery updates acknowledged for `caller`; failures are logged, never raised.
void apply_acks(core::db::MessageStore& db, const std::string& caller, const Cursor& cursor);

}  // namespace qz::collab::delivery::wait
