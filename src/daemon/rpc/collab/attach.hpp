#pragma once
// `collab.attach`: an agent the daemon did not start (`qz mcp --as NAME`) joins this machine's
// collaboration as the participant "ext-NAME" and gets a token for its tool calls. The token lives in memory
// only; attaching again under the same name replaces it, so the earlier token stops working at once.

#include <string_view>

#include "daemon/rpc/collab/answer.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

// 1 to 32 bytes of a-z, 0-9 and "-".
bool is_participant_name(std::string_view name);

rt::awaitable<Outcome> attach_method(RequestCtx ctx, protocol::params::CollabAttachParams p);

}  // namespace qz::rpc::collab
