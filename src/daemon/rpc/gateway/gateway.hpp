#pragma once
// The `gateway.*` methods: starting a self-update of this daemon, its status, and a binary uploaded in
// pieces. Each runs as one job on the blocking pool.

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/git_push_update.hpp"

namespace qz::rpc::gateway {

namespace pp = protocol::params;

rt::awaitable<Outcome> update(engine::EnginePtr engine, pp::GatewayUpdateParams p);
rt::awaitable<Outcome> update_status(engine::EnginePtr engine, NoParams);
rt::awaitable<Outcome> upload_begin(engine::EnginePtr engine, pp::GatewayUploadBeginParams p);
rt::awaitable<Outcome> upload_chunk(engine::EnginePtr engine, pp::GatewayUploadChunkParams p);
rt::awaitable<Outcome> install_upload(engine::EnginePtr engine, pp::GatewayInstallUploadParams p);

}  // namespace qz::rpc::gateway
