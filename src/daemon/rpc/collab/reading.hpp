#pragma once
// The reading methods of collaboration: `collab.read` (one chat's status, transcript or conversation),
// `collab.transcript` (a chat as an attachment for another chat's prompt), `collab.chats` (the chats a
// caller may read) and `collab.agents` (the agent types a chat can be started on), each answered by the
// collaboration directory.

#include "daemon/rpc/bind/context.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> read_method(::qz::collab::PartsPtr parts, protocol::params::CollabReadParams p);
rt::awaitable<Outcome> transcript_method(::qz::collab::PartsPtr parts, protocol::params::CollabTranscriptParams p);
rt::awaitable<Outcome> chats_method(::qz::collab::PartsPtr parts, protocol::params::CollabChatsParams p);
rt::awaitable<Outcome> agents_method(RequestCtx ctx, protocol::params::CollabAgentsParams p);

}  // namespace qz::rpc::collab
