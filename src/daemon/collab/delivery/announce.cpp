// Announcing changed messages: each change is an `agent_message_delivery` event in the logs of the chats of
// this machine it concerns, then one step of the change counter that running waits watch.

#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::delivery {

namespace ev = protocol::events;

Delivery::Delivery(std::weak_ptr<const Parts> parts, std::shared_ptr<Host> host)
    : parts_(std::move(parts)), host_(std::move(host)) {}

Delivery::~Delivery() = default;

rt::awaitable<void> log_event(DeliveryPtr d, std::string session_id, ev::EventPayload payload) {
  auto parts = d->parts();
  if (!parts) co_return;
  auto session = parts->chats->table().get_daemon_session(session_id);
  if (!session) co_return;
  auto logging = parts->chats->hub().on_event(session_id, session, std::move(payload));
  co_await std::move(logging);
}

rt::awaitable<void> announce(DeliveryPtr d, std::vector<MessageRow> rows) {
  if (rows.empty()) co_return;
  bool notify = false;
  for (const auto& row : rows) {
    ev::EventPayload payload = ev::AgentMessageDelivery{row.receipt()};
    if (row.sender_session) {
      auto logging = log_event(d, *row.sender_session, payload);
      co_await std::move(logging);
    }
    if (row.recipient_session && row.recipient_session != row.sender_session) {
      auto logging = log_event(d, *row.recipient_session, payload);
      co_await std::move(logging);
    }
    notify = notify || row.notify_pending;
  }
  d->state().bump();
  if (notify) d->state().remote_wake.notify_one();
}

}  // namespace qz::collab::delivery
