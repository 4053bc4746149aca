#pragma once
// The listening-port long poll of clients: `port.list`.

#include <memory>
#include <optional>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/net.hpp"

namespace qz::ports {
class Ports;
}

namespace qz::rpc::port {

// -32011 while net is disabled on this gateway, answered before the params are read.
std::optional<wire::RpcError> net_enabled();

// The engine's table's snapshot; scans first when the table is stale; with `since` equal to the current
// revision, waits (capped) for another one. The first call starts the table's scan loop.
rt::awaitable<Outcome> list(std::shared_ptr<engine::Engine> engine, protocol::params::ListParams p);

// The same over a table of the caller's.
rt::awaitable<Outcome> list_of(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ports::Ports> ports,
                               protocol::params::ListParams p);

}  // namespace qz::rpc::port
