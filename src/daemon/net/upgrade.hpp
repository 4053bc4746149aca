#pragma once
// The upgrade handler of `net.connect`, which the method table's row names: over the local socket it dials
// the loopback port the params name and relays the connection to it; over other halves it serves nothing.

namespace qz::wire {
class Upgrade;
}

namespace qz::net {

const wire::Upgrade& connect_upgrade();

}  // namespace qz::net
