#pragma once
// The gateway's own methods: `hello`, `system.status`, `system.set_telemetry` and `system.set_keep_awake`.

#include <memory>
#include <string>
#include <string_view>

#include "daemon/rpc/bind/context.hpp"
#include "daemon/rpc/bind/bind.hpp"
#include "protocol/gateway.hpp"
#include "protocol/params/system.hpp"

namespace qz::rpc {

// "{os}-{arch}" of this build, e.g. "linux-x86_64".
std::string_view build_platform();

// The keep-awake change: stores the mode, makes it live and applies it at once; answers the new
// keep-awake status, or -32000 with the write failure's chain when the setting cannot be stored (then
// nothing changed). Blocks: run it through `blocking`.
Outcome apply_keep_awake(std::shared_ptr<engine::Engine> engine, protocol::gateway::KeepAwakeMode mode);

namespace system {

Outcome hello(const RequestCtx& ctx, NoParams);
rt::awaitable<Outcome> status(RequestCtx ctx, NoParams);
rt::awaitable<Outcome> set_telemetry(RequestCtx ctx, protocol::params::SystemSetTelemetryParams p);
rt::awaitable<Outcome> set_keep_awake(std::shared_ptr<engine::Engine> engine,
                                      protocol::params::SystemSetKeepAwakeParams p);

}  // namespace system

}  // namespace qz::rpc
