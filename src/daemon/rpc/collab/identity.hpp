#pragma once
// Who is calling and which machine this is, and the family of a chat: `collab.whoami`, `collab.status`,
// `collab.tree` (the user's client) and `collab.children_of` (one machine's share of a tree, asked by
// linked machines).

#include "daemon/collab/outcome.hpp"
#include "daemon/rpc/bind.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

::qz::collab::Outcome<protocol::collab::CollabIdentity> whoami(RequestCtx ctx, protocol::params::CollabWhoamiParams p);
json::Value status(RequestCtx ctx, NoParams);
rt::awaitable<::qz::collab::Outcome<json::Value>> tree(RequestCtx ctx, protocol::params::CollabTreeParams p);
rt::awaitable<::qz::collab::Outcome<json::Value>> children_of(RequestCtx ctx, protocol::params::CollabChildrenOfParams p);

}  // namespace qz::rpc::collab
