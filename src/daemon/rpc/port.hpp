#pragma once
// The listening-port long poll of clients: `port.list`.

#include <string>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::port {

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::port
