#include "daemon/rpc/gateway/gateway.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/update/gateway.hpp"

namespace qz::rpc::gateway {

namespace ug = update::gateway;

namespace {

ug::Env env_of(engine::Engine& engine) { return ug::env_of(engine.data_dir(), engine.chats().table().list_sessions()); }

}  // namespace

rt::awaitable<Outcome> update(engine::EnginePtr engine, pp::GatewayUpdateParams p) {
  return blocking_answer([engine, p] { return ug::update(env_of(*engine), p); });
}

rt::awaitable<Outcome> update_status(engine::EnginePtr engine, NoParams) {
  return blocking_answer([engine] { return ug::update_status(engine->data_dir()); });
}

rt::awaitable<Outcome> upload_begin(engine::EnginePtr engine, pp::GatewayUploadBeginParams p) {
  return blocking_answer([engine, p] { return ug::upload_begin(env_of(*engine), p); });
}

rt::awaitable<Outcome> upload_chunk(engine::EnginePtr engine, pp::GatewayUploadChunkParams p) {
  return blocking_answer([engine, p] { return ug::upload_chunk(env_of(*engine), p); });
}

rt::awaitable<Outcome> install_upload(engine::EnginePtr engine, pp::GatewayInstallUploadParams p) {
  return blocking_answer([engine, p] { return ug::install_upload(env_of(*engine), p); });
}

}  // namespace qz::rpc::gateway
