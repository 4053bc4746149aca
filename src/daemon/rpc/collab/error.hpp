#pragma once
// The one conversion of a collaboration refusal into the (code, message) a client receives.

#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/wire/rpc_error.hpp"

namespace qz::rpc::collab {

// The kind's code (the engine kind's for Engine, the carried one for Carried) and the refusal's text.
wire::RpcError to_rpc(qz::collab::CollabError e);

}  // namespace qz::rpc::collab
