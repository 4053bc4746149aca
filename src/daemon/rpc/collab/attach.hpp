#pragma once
// `collab.attach`: an agent the daemon did not start (`qz mcp --as NAME`) joins this machine's
// collaboration as the participant "ext-NAME" and gets a token for its tool calls (collab/externals.hpp).

#include "daemon/rpc/bind/context.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> attach_method(::qz::collab::PartsPtr parts, protocol::params::CollabAttachParams p);

}  // namespace qz::rpc::collab
