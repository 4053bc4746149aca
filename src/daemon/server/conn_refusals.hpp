#pragma once
// The answers to connection-served methods that no upgrade handler serves on this connection's halves:
// terminals over halves other than the local socket's, and SSH sessions, which this build does not have.

#include <string_view>

#include "daemon/rpc/bind/bind.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/value.hpp"

namespace qz::server {

inline constexpr std::string_view kTerminalOff = "the terminal is turned off on this gateway (--no-terminal)";

// The params' refusal when they do not read by the method's row, else the refusal of the method itself:
// -32000 kTerminalOff for pty.open, pty.attach and ssh.open, -32000 "this terminal session has already
// ended" for pty.end.
wire::RpcError refuse_connection_method(const rpc::Method& method, const json::Value& params);

}  // namespace qz::server
