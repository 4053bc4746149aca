#pragma once
// The upgrade handler of `net.connect`, which the method table's row names: it dials the loopback port the
// params name and relays the connection to it, over the local socket or a stream served in place.

namespace qz::wire {
class Upgrade;
}

namespace qz::net {

const wire::Upgrade& connect_upgrade();

}  // namespace qz::net
