#include "daemon/rpc/collab/messages.hpp"

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/delivery/remote.hpp"
#include "daemon/collab/delivery/send.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::rpc::collab {

namespace {

namespace dl = qz::collab::delivery;
using qz::collab::CollabError;

Outcome message_refusal(CollabError e) { return Outcome(qz::collab::to_rpc(std::move(e))); }

// The collaboration state's delivery, or Disabled when this daemon has none.
std::variant<dl::DeliveryPtr, CollabError> delivery_or_off(engine::Engine& e) {
  auto collab = e.services().collab();
  if (!collab || !collab->delivery()) return CollabError::disabled();
  return collab->delivery();
}

}  // namespace

rt::awaitable<Outcome> send(std::shared_ptr<engine::Engine> e, protocol::params::CollabSendParams p) {
  auto sending = dl::send(e, std::move(p));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return message_refusal(std::move(sent).error());
  co_return json::to_tree(*sent);
}

Outcome set_reception(std::shared_ptr<engine::Engine> e, protocol::params::CollabSetReceptionParams p) {
  auto d = delivery_or_off(*e);
  if (auto* off = std::get_if<CollabError>(&d)) return message_refusal(std::move(*off));
  if (auto failed = dl::set_reception(std::get<dl::DeliveryPtr>(d), p.session_id, p.paused)) return message_refusal(std::move(*failed));
  return json::Value::object();
}

rt::awaitable<Outcome> message_status(std::shared_ptr<engine::Engine> e, protocol::params::CollabMessageStatusParams p) {
  auto d = delivery_or_off(*e);
  if (auto* off = std::get_if<CollabError>(&d)) co_return message_refusal(std::move(*off));
  auto collab = e->services().collab();
  qz::collab::access::EngineChats chats(*e);
  auto caller = qz::collab::access::principal(*collab, chats, p.token, p.session_id, std::nullopt);
  if (auto* bad = std::get_if<CollabError>(&caller)) co_return message_refusal(std::move(*bad));
  const std::string caller_id = std::get<qz::collab::access::Principal>(caller).meta.id;
  auto reading = dl::message_status(std::get<dl::DeliveryPtr>(d), caller_id, p.message_id);
  auto status = co_await std::move(reading);
  if (auto* bad = std::get_if<CollabError>(&status)) co_return message_refusal(std::move(*bad));
  co_return json::to_tree(std::get<protocol::collab::CollabReceipt>(status));
}

rt::awaitable<Outcome> delivery_update(std::shared_ptr<engine::Engine> e,
                                       protocol::params::CollabDeliveryUpdateParams p) {
  auto updating = dl::remote::delivery_update(e, std::move(p));
  auto failed = co_await std::move(updating);
  if (failed) co_return message_refusal(std::move(*failed));
  co_return json::Value::object();
}

}  // namespace qz::rpc::collab
