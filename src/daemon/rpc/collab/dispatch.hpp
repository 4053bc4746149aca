#pragma once
// `collab.cancel` and `collab.dispatch`: the two collaboration methods that act on other chats. A cancel
// stops a controlled chat's turn and pauses its message reception (forwarded once to a linked machine for
// a chat there); a dispatch starts a new chat for the caller, here or on a linked machine.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

// {"handle", "state": "interrupted" | "already_idle"}, or a linked machine's answer unchanged.
rt::awaitable<Outcome> cancel(::qz::collab::PartsPtr e, protocol::params::CollabCancelParams p);
// {"handle", "status", "request_id"}; `via` names the caller before `token` and `session_id`.
rt::awaitable<Outcome> dispatch(::qz::collab::PartsPtr e, protocol::params::CollabDispatchParams p);

}  // namespace qz::rpc::collab
