#include "daemon/server/conn_refusals.hpp"

#include <string>

namespace qz::server {

wire::RpcError refuse_connection_method(const rpc::Method& method, const json::Value& params) {
  if (method.read_as_sent)
    if (auto bad = method.read_as_sent(params)) return std::move(*bad);
  const std::string_view m = method.name;
  // No persistent terminal can run without terminals, so none is left to end.
  if (m == "pty.end") return {wire::kInternal, "this terminal session has already ended"};
  if (m == "pty.open" || m == "pty.attach" || m == "ssh.open") return {wire::kInternal, std::string(kTerminalOff)};
  return {wire::kMethodNotFound, "unknown method: " + std::string(m)};
}

}  // namespace qz::server
