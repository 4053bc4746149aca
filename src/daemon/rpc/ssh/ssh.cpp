#include "daemon/rpc/ssh/ssh.hpp"

#include "daemon/ssh/server.hpp"

namespace qz::rpc::ssh {

Outcome status(const RequestCtx&, NoParams) { return Outcome(qz::ssh::status()); }

}  // namespace qz::rpc::ssh
