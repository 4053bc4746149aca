#pragma once
// The user's collaboration settings for this machine: `collab.settings` reads them, `collab.set_settings`
// stores new ones (brought into range, written to collab.json, then in force).

#include "daemon/rpc/bind/bind.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

json::Value settings(std::shared_ptr<::qz::collab::Collab> collab, NoParams);
rt::awaitable<Outcome> set_settings(std::shared_ptr<::qz::collab::Collab> collab,
                                    protocol::params::CollabSetSettingsParams p);

}  // namespace qz::rpc::collab
