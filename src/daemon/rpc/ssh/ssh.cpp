#include "daemon/rpc/ssh/ssh.hpp"

#include "daemon/ssh/server.hpp"

namespace qz::rpc::ssh {

// {"available": true}, or false with the switch's reason.
Outcome status(const RequestCtx&, NoParams) {
  const qz::ssh::Availability a = qz::ssh::status();
  if (!a.available) return json::Value{{"available", false}, {"reason", a.reason.value_or("")}};
  return json::Value{{"available", true}};
}

}  // namespace qz::rpc::ssh
