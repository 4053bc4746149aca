#pragma once
// The method table: every method a client may call, each bound to its parameter record and its handler
// (methods.cpp), and the dispatch of a request through it.

#include <span>
#include <string>
#include <string_view>

#include "daemon/rpc/bind.hpp"
#include "daemon/rpc/context.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::rpc {

// Every row, in the table's order.
std::span<const Method> methods();

// The row of `name`, matched byte for byte; none for a name the table does not have (an unknown method, or
// one of an area not built yet).
const Method* find_method(std::string_view name);

// The outcome of the method's handler. A name without a row, or one the connection serves itself, answers
// -32601 "unknown method: {name}".
rt::awaitable<Outcome> handle(RequestCtx ctx, std::string method, json::Value params);

// The request's reply: its id with the handler's result or failure.
rt::awaitable<wire::Response> dispatch(wire::Request request, RequestCtx ctx);

}  // namespace qz::rpc
