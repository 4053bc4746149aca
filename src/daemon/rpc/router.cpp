#include "daemon/rpc/context.hpp"

namespace qz::rpc {

// Until the areas are routed, every method answers as an unknown one.
rt::awaitable<Outcome> handle(const RequestCtx&, const std::string& method, json::Value) {
  co_return unknown_method(method);
}

rt::awaitable<server::Response> dispatch(server::Request request, RequestCtx ctx) {
  auto op = handle(ctx, request.method, std::move(request.params));
  Outcome out = co_await std::move(op);
  server::Response r;
  r.id = request.id;
  if (out.ok())
    r.result = std::move(out.result());
  else
    r.error = out.failure();
  co_return r;
}

}  // namespace qz::rpc
