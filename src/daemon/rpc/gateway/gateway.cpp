#include "daemon/rpc/gateway/gateway.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/update/gateway.hpp"

namespace qz::rpc::gateway {

namespace ug = update::gateway;

namespace {

Outcome outcome_of(ug::Answer a) {
  if (auto* e = std::get_if<wire::RpcError>(&a)) return Outcome(std::move(*e));
  return Outcome(std::move(std::get<json::Value>(a)));
}

template <class F>
rt::awaitable<Outcome> job(F fn) {
  auto op = blocking([fn = std::move(fn)]() -> Outcome { return outcome_of(fn()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace

rt::awaitable<Outcome> update(engine::EnginePtr engine, pp::GatewayUpdateParams p) {
  return job([engine, p] { return ug::update_on(*engine, p); });
}

rt::awaitable<Outcome> update_status(engine::EnginePtr engine, NoParams) {
  return job([engine] { return ug::update_status_on(*engine); });
}

rt::awaitable<Outcome> upload_begin(engine::EnginePtr engine, pp::GatewayUploadBeginParams p) {
  return job([engine, p] { return ug::upload_begin_on(*engine, p); });
}

rt::awaitable<Outcome> upload_chunk(engine::EnginePtr engine, pp::GatewayUploadChunkParams p) {
  return job([engine, p] { return ug::upload_chunk_on(*engine, p); });
}

rt::awaitable<Outcome> install_upload(engine::EnginePtr engine, pp::GatewayInstallUploadParams p) {
  return job([engine, p] { return ug::install_upload_on(*engine, p); });
}

}  // namespace qz::rpc::gateway
