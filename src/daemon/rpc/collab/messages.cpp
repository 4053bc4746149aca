#include "daemon/rpc/collab/messages.hpp"

#include "daemon/collab/delivery/remote.hpp"
#include "daemon/collab/delivery/send.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

namespace {

namespace dl = qz::collab::delivery;
using qz::collab::CollabError;

}  // namespace

rt::awaitable<Outcome> send(::qz::collab::PartsPtr e, protocol::params::CollabSendParams p) {
  auto sending = dl::send(e, std::move(p));
  auto sent = co_await std::move(sending);
  co_return to_outcome(std::move(sent));
}

rt::awaitable<Outcome> set_reception(::qz::collab::PartsPtr e, protocol::params::CollabSetReceptionParams p) {
  auto setting = dl::set_reception(std::move(e), std::move(p));
  auto failed = co_await std::move(setting);
  if (failed) co_return refused(std::move(*failed));
  co_return json::Value::object();
}

rt::awaitable<Outcome> message_status(::qz::collab::PartsPtr e, protocol::params::CollabMessageStatusParams p) {
  auto reading = dl::message_status(e, std::move(p));
  auto status = co_await std::move(reading);
  if (auto* bad = std::get_if<CollabError>(&status)) co_return refused(std::move(*bad));
  co_return json::to_tree(std::get<protocol::collab::CollabReceipt>(status));
}

rt::awaitable<Outcome> delivery_update(::qz::collab::PartsPtr e, protocol::params::CollabDeliveryUpdateParams p) {
  auto updating = dl::remote::delivery_update(e, std::move(p));
  auto failed = co_await std::move(updating);
  if (failed) co_return refused(std::move(*failed));
  co_return json::Value::object();
}

}  // namespace qz::rpc::collab
