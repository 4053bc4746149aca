// `port.list`: the table's snapshot, with an optional long poll for a newer revision.

#include "daemon/rpc/port/port.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/listening_ports/scan.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::rpc::port {

namespace {

constexpr std::int64_t kNetDisabled = -32011;

}  // namespace

std::optional<wire::RpcError> net_enabled() {
  if (net::DISABLED.load()) return wire::RpcError{kNetDisabled, "net is disabled on this gateway"};
  return std::nullopt;
}

rt::awaitable<Outcome> list(std::shared_ptr<engine::Engine> engine, protocol::params::ListParams p) {
  auto table = engine->ports();
  auto op = list_of(std::move(engine), std::move(table), std::move(p));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> list_of(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ports::Ports> table,
                               protocol::params::ListParams p) {
  auto op = ports::list(engine->chats().table().shared_from_this(), std::move(table), p.since,
                        std::chrono::milliseconds(p.wait_ms.value_or(0)));
  json::Value answer = co_await std::move(op);
  co_return Outcome(std::move(answer));
}

}  // namespace qz::rpc::port
