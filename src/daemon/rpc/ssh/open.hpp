#pragma once
// The upgrade handler of `ssh.open`, which the method table's row names: over the local socket it checks the
// terminal switch, takes a connection slot and the host key, answers {"ok": true} and serves SSH on the
// connection; a refusal answers with its kind's code and the connection reads on.

namespace qz::wire {
class Upgrade;
}

namespace qz::rpc::ssh {

const wire::Upgrade& open_upgrade();

}  // namespace qz::rpc::ssh
