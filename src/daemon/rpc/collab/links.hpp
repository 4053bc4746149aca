#pragma once
// The links to the user's other machines, set up by the app: `collab.pairing` and `collab.mint_token` on the
// machine to be reached, `collab.set_link` (stored, then probed once) on the one that dials, `collab.links`
// and `collab.remove_link` (its tokens revoked too). No caller form: these are the user's own methods.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

json::Value links(RequestCtx ctx, NoParams);
rt::awaitable<Outcome> set_link(RequestCtx ctx, protocol::params::CollabSetLinkParams p);
rt::awaitable<Outcome> remove_link(RequestCtx ctx, protocol::params::CollabRemoveLinkParams p);
rt::awaitable<Outcome> pairing(RequestCtx ctx, NoParams);
rt::awaitable<Outcome> mint_token(RequestCtx ctx, protocol::params::CollabMintTokenParams p);

}  // namespace qz::rpc::collab
