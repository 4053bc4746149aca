#include "daemon/rpc/bind/bind.hpp"

namespace qz::rpc {

namespace {

rt::awaitable<Outcome> answered(Outcome out) { co_return out; }

}  // namespace

rt::awaitable<Outcome> Method::run(RequestCtx ctx, const json::Value& params) const {
  if (gate)
    if (auto refused = gate()) return answered(Outcome(std::move(*refused)));
  Started started = start(std::move(ctx), params);
  if (auto* now = std::get_if<Outcome>(&started)) return answered(std::move(*now));
  return std::move(std::get<rt::awaitable<Outcome>>(started));
}

}  // namespace qz::rpc
