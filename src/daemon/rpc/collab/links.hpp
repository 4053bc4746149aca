#pragma once
// The links to the user's other machines, set up by the app: `collab.pairing` and `collab.mint_token` on the
// machine to be reached, `collab.set_link` (stored, then probed once) on the one that dials, `collab.links`
// and `collab.remove_link` (its tokens revoked too). No caller form: these are the user's own methods.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

json::Value links(std::shared_ptr<::qz::collab::Collab> collab, NoParams);
rt::awaitable<Outcome> set_link(std::shared_ptr<::qz::collab::Collab> collab, protocol::params::CollabSetLinkParams p);
rt::awaitable<Outcome> remove_link(std::shared_ptr<::qz::collab::Collab> collab,
                                   protocol::params::CollabRemoveLinkParams p);
rt::awaitable<Outcome> pairing(std::shared_ptr<::qz::collab::Collab> collab, NoParams);
rt::awaitable<Outcome> mint_token(std::shared_ptr<::qz::collab::Collab> collab,
                                  protocol::params::CollabMintTokenParams p);

}  // namespace qz::rpc::collab
