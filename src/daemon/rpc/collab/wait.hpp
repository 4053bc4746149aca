#pragma once
// `collab.wait`: the long poll of a chat or outside participant (its token) for its messages, the delivery
// state of what it sent and the activity of chats it watches.

#include "daemon/rpc/bind/context.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> wait(RequestCtx ctx, protocol::params::CollabWaitParams params);
// `collab.ack`: the cursor's messages and delivery updates acknowledged for the caller, without waiting.
rt::awaitable<Outcome> ack(RequestCtx ctx, protocol::params::CollabAckParams params);

}  // namespace qz::rpc::collab
