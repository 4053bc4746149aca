#pragma once
// The methods the router answers itself: `hello`, `system.status`, `system.set_telemetry` and
// `system.set_keep_awake`.

#include <memory>
#include <string>
#include <string_view>

#include "daemon/rpc/context.hpp"
#include "protocol/gateway.hpp"

namespace qz::rpc {

// "{os}-{arch}" of this build, e.g. "linux-x86_64".
std::string_view build_platform();

// The keep-awake change: stores the mode, makes it live and applies it at once; answers the new
// keep-awake status, or -32000 with the write failure's chain when the setting cannot be stored (then
// nothing changed). Blocks: run it through `blocking`.
Outcome apply_keep_awake(std::shared_ptr<engine::Engine> engine, protocol::gateway::KeepAwakeMode mode);

// One of the four methods above; params are read only by the two setters.
rt::awaitable<Outcome> handle_own(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc
