#pragma once
// Who is calling and which machine this is, and the family of a chat: `collab.whoami`, `collab.status`,
// `collab.tree` (the user's client) and `collab.children_of` (one machine's share of a tree, asked by
// linked machines).

#include "daemon/rpc/bind/bind.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

Outcome whoami(::qz::collab::PartsPtr parts, protocol::params::CollabWhoamiParams p);
json::Value status(std::shared_ptr<::qz::collab::Collab> collab, NoParams);
rt::awaitable<Outcome> tree(::qz::collab::PartsPtr parts, protocol::params::CollabTreeParams p);
rt::awaitable<Outcome> children_of(::qz::collab::PartsPtr parts, protocol::params::CollabChildrenOfParams p);

}  // namespace qz::rpc::collab
