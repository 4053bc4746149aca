#pragma once
// What every session method shares: reading its parameter record, turning engine failures into replies,
// and the client form of a chat's record. Each method takes the request's context and params by value.

#include <string>
#include <string_view>

#include "daemon/engine/engine.hpp"
#include "daemon/params/parse.hpp"
#include "daemon/rpc/context.hpp"
#include "protocol/session.hpp"

namespace qz::rpc::session {

using Method = rt::awaitable<Outcome> (*)(RequestCtx ctx, json::Value params);

inline constexpr std::int64_t kUnknownSession = -32001;

// -32001 "unknown session {id}"
inline Outcome unknown_session(std::string_view id) {
  return Outcome::fail(kUnknownSession, "unknown session " + std::string(id));
}
// An engine failure, by the engine's one table of codes.
inline Outcome engine_failure(const Error& e) { return Outcome(engine::into_rpc_error(e)); }
// A reader's refusal: -32602 with its "invalid params: …" text.
inline Outcome params_failure(const Error& e) { return Outcome::fail(kInvalidParams, e.message()); }

// The record as clients get it (capabilities, workspace and agent card filled in), under the key `session`.
json::Value present(engine::Engine& engine, protocol::session::SessionMeta meta);

// Reading (read.cpp).
rt::awaitable<Outcome> get(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> list(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> checkouts(RequestCtx ctx, json::Value params);
// Pages and subscriptions (pages.cpp).
rt::awaitable<Outcome> items(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> events(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> attach(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> detach(RequestCtx ctx, json::Value params);
// Making and driving chats (drive.cpp).
rt::awaitable<Outcome> create(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> fork(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> restart(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> prompt(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> steer(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> interrupt(RequestCtx ctx, json::Value params);
rt::awaitable<Outcome> rewind(RequestCtx ctx, json::Value params);

}  // namespace qz::rpc::session
