/*
 * Runs each gateway update call as one blocking job and turns its result into a reply: a value
 * becomes JSON, an error goes through rpc_error. The public methods are plain functions that
 * return the coroutine made by on_pool.
 */
#include "daemon/rpc/gateway/gateway.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/update/gateway.hpp"
#include "support/json/json.hpp"

namespace qz::rpc::gateway {

namespace ug = update::gateway;

namespace {

// Called inside the jobs, so the sessions are listed on the pool and as they stand when the job
// runs.
ug::Env env_of(engine::Engine& engine) { return ug::env_of(engine.data_dir(), engine.chats().table().list_sessions()); }

template <class T>
Outcome answered(Result<T> r) {
  if (!r.ok()) return Outcome(rpc_error(r.error()));
  return Outcome(json::to_tree(*r));
}

// Takes fn by value: the caller has returned before the job ends, so fn and its captures must own
// all they use, as the lambdas below do.
template <class F>
rt::awaitable<Outcome> on_pool(F fn) {
  auto op = blocking([fn = std::move(fn)]() -> Outcome { return answered(fn()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace

wire::RpcError rpc_error(const Error& e) {
  if (e.kind() == ErrorKind::refused) return {kUpdateRefused, e.message()};
  return wire::into_rpc_error(e);
}

rt::awaitable<Outcome> update(engine::EnginePtr engine, pp::GatewayUpdateParams p) {
  return on_pool([engine, p] { return ug::update(env_of(*engine), p); });
}

// Needs only the data folder, so no session list is built.
rt::awaitable<Outcome> update_status(engine::EnginePtr engine, NoParams) {
  return on_pool([engine] { return ug::update_status(engine->data_dir()); });
}

rt::awaitable<Outcome> upload_begin(engine::EnginePtr engine, pp::GatewayUploadBeginParams p) {
  return on_pool([engine, p] { return ug::upload_begin(env_of(*engine), p); });
}

rt::awaitable<Outcome> upload_chunk(engine::EnginePtr engine, pp::GatewayUploadChunkParams p) {
  return on_pool([engine, p] { return ug::upload_chunk(env_of(*engine), p); });
}

rt::awaitable<Outcome> install_upload(engine::EnginePtr engine, pp::GatewayInstallUploadParams p) {
  return on_pool([engine, p] { return ug::install_upload(env_of(*engine), p); });
}

}  // namespace qz::rpc::gateway
