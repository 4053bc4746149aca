#pragma once
// rpc/: the method table and its handlers, which only translate.
//
// The method table: every method a client may call, each bound to its parameter record and its handler
// (methods.cpp), and the dispatch of a request through it.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/rpc/bind/bind.hpp"
#include "daemon/rpc/bind/context.hpp"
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

// The same without a coroutine when the answer is known at once (an unknown method, a refusal, params that
// do not read, a handler that does not wait): the reply, or the awaitable of it. A handler's exception
// leaves it at once or from the awaitable, as the handler throws it.
using Dispatched = std::variant<wire::Response, rt::awaitable<wire::Response>>;
Dispatched dispatch_now(wire::Request request, RequestCtx ctx);

}  // namespace qz::rpc
