#pragma once
// `collab.wait`: the long poll of a chat or outside participant (its token) for its messages, the delivery
// state of what it sent and the activity of chats it watches.

#include "daemon/rpc/bind/context.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> wait(std::shared_ptr<::qz::collab::Collab> collab, protocol::params::CollabWaitParams params);
// `collab.ack`: the cursor's messages and delivery updates acknowledged for the caller, without waiting.
rt::awaitable<Outcome> ack(::qz::collab::PartsPtr parts, protocol::params::CollabAckParams params);

}  // namespace qz::rpc::collab
