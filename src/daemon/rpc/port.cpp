#include "daemon/rpc/port.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/ports/scan.hpp"

namespace qz::rpc::port {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  if (method != "port.list") co_return unknown_method(method);
  auto engine = ctx.engine;
  auto ports = engine->ports;
  auto op = ports::list(std::move(params), std::move(engine), std::move(ports));
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc::port
