#pragma once
// Messages between machines. On the sending machine a message for a chat of a linked machine is an outbox
// row (no recipient session) that `forward` offers to that machine's daemon as `collab.send` and settles
// from the answer; the remote worker offers again what could not go yet. On the receiving machine every
// change of a forwarded message is pushed back with `collab.delivery_update`, which `delivery_update`
// settles into the outbox row here.
//
// Every failure is absorbed: forwarding, pushing and settling never fail their callers; what could not be
// done is taken up again by a later pass.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/handles.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/params/collab.hpp"

namespace qz::collab::delivery::remote {

using protocol::collab::CollabReceipt;
using protocol::collab::DeliveryState;

// How long the contract probe (and the read of the recipient's status) may take.
inline constexpr std::chrono::seconds kProbeLimit{5};

// What send has worked out when the target is a chat of another machine.
struct Outgoing {
  access::Principal principal;
  protocol::events::PeerRef sender_ref;
  std::optional<std::string> sender_session;
  handles::Handle target;
  std::string text;  // trimmed
  protocol::params::CollabSendParams params;
  std::string payload_hash;
  std::string request_id;
  std::string sender_key;
};

// The outbox branch of send: link check, hourly count, the outbox row, the sender's event, one forward.
rt::awaitable<Result<CollabReceipt, CollabError>> send(PartsPtr parts, Outgoing out);

// Offers an outbox row to its machine once and settles the row from the outcome.
rt::awaitable<void> forward(DeliveryPtr d, MessageRow row);
// Moves the row and announces the change; nothing when the row already stands so, or is gone.
rt::awaitable<void> settle(DeliveryPtr d, MessageRow row, DeliveryState state, std::optional<DeliveryWait> waiting,
                           std::optional<std::string> reason);
// Pushes one change of a forwarded message back to the machine it came from.
rt::awaitable<void> push(DeliveryPtr d, MessageRow row);
// One pass of the worker: every queued outbox row forwarded, then every pending change pushed.
rt::awaitable<void> pass(DeliveryPtr d);
// The worker: a pass every `period` (15 s in the daemon), or at once when woken. A task of delivery's group.
void spawn_worker(const DeliveryPtr& d, std::chrono::milliseconds period);

// `collab.delivery_update`: the linked machine `via` reports what became of a message a chat of this
// machine sent to its chat. Unknown "unknown message {}" unless the message is that outbox row; a report
// that would move a settled message back is accepted and changes nothing.
rt::awaitable<std::optional<CollabError>> delivery_update(PartsPtr parts,
                                                          protocol::params::CollabDeliveryUpdateParams p);

}  // namespace qz::collab::delivery::remote
