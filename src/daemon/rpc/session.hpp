#pragma once
// The chats' methods: every method named "session." and a verb, except `session.set_reviewed` (reviews).

#include <string>

#include "daemon/rpc/context.hpp"

namespace qz::rpc::session {

// Names are matched byte for byte; a name the table does not have answers -32601 "unknown method: {name}".
rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

}  // namespace qz::rpc::session
