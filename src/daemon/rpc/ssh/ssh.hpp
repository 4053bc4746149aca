#pragma once
// `ssh.status`: whether this machine takes SSH connections (`ssh.open` is served by the connection itself).

#include "daemon/rpc/bind/bind.hpp"

namespace qz::rpc::ssh {

Outcome status(const RequestCtx& ctx, NoParams);

}  // namespace qz::rpc::ssh
