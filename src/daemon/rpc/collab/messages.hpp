#pragma once
// The message methods of collaboration: `collab.send`, `collab.set_reception`, `collab.message_status` and
// `collab.delivery_update`. Each reads its record, calls the one delivery operation and answers its
// receipt, `{}`, or the collaboration error's (code, message).

#include <memory>

#include "daemon/rpc/bind/context.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> send(::qz::collab::PartsPtr e, protocol::params::CollabSendParams p);
rt::awaitable<Outcome> set_reception(::qz::collab::PartsPtr e, protocol::params::CollabSetReceptionParams p);
rt::awaitable<Outcome> message_status(::qz::collab::PartsPtr e, protocol::params::CollabMessageStatusParams p);
rt::awaitable<Outcome> delivery_update(::qz::collab::PartsPtr e, protocol::params::CollabDeliveryUpdateParams p);

}  // namespace qz::rpc::collab
