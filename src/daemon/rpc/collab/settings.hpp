#pragma once
// The user's collaboration settings for this machine: `collab.settings` reads them, `collab.set_settings`
// stores new ones (brought into range, written to collab.json, then in force).

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

json::Value settings(RequestCtx ctx, NoParams);
rt::awaitable<Outcome> set_settings(RequestCtx ctx, protocol::params::CollabSetSettingsParams p);

}  // namespace qz::rpc::collab
