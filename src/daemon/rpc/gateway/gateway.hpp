#pragma once
// The `gateway.*` methods: starting a self-update of this daemon, its status, and a binary uploaded in
// pieces. Each runs as one job on the blocking pool.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/git_push_update.hpp"

namespace qz::engine {
class Engine;
using EnginePtr = std::shared_ptr<Engine>;
}  // namespace qz::engine

namespace qz::rpc::gateway {

namespace pp = protocol::params;

// An update this daemon will not start now: -32006 with the refusal's message.
inline constexpr std::int64_t kUpdateRefused = -32006;

// A gateway error as the client reads it: a refusal (kind refused) as kUpdateRefused, every other error by
// the one table (wire::into_rpc_error).
wire::RpcError rpc_error(const Error& e);

rt::awaitable<Outcome> update(engine::EnginePtr engine, pp::GatewayUpdateParams p);
rt::awaitable<Outcome> update_status(engine::EnginePtr engine, NoParams);
rt::awaitable<Outcome> upload_begin(engine::EnginePtr engine, pp::GatewayUploadBeginParams p);
rt::awaitable<Outcome> upload_chunk(engine::EnginePtr engine, pp::GatewayUploadChunkParams p);
rt::awaitable<Outcome> install_upload(engine::EnginePtr engine, pp::GatewayInstallUploadParams p);

}  // namespace qz::rpc::gateway
