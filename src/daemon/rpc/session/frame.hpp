#pragma once
// What the session methods share: the unknown-session reply and the client form of a chat's record.

#include <string>
#include <string_view>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/context.hpp"
#include "daemon/rpc/session/session.hpp"
#include "protocol/session.hpp"

namespace qz::rpc::session {

// -32001 "unknown session {id}"
inline Outcome unknown_session(std::string_view id) {
  return Outcome::fail(wire::kNotFound, "unknown session " + std::string(id));
}

// The record as clients get it (capabilities, workspace and agent card filled in), under the key `session`.
json::Value present(engine::Engine& engine, protocol::session::SessionMeta meta);

}  // namespace qz::rpc::session
