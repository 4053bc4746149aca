#pragma once
// Runs one SSH connection over an upgraded client connection until it ends: the connection's byte stream
// is relayed to one end of a socket pair whose other end the SSH library serves (conn.hpp). At the end every
// process group the connection started is ended and its slot is given back, also when the task is cancelled.
// Forwarded ports are entered in `ports`, the daemon's listening-port table (none: they are not listed).
// Include only in transport code: it brings in Asio.

#include <cstdint>
#include <memory>

#include "daemon/ssh/server.hpp"
#include "daemon/wire/frame_io.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::ports {
class Ports;
}

namespace qz::ssh {

rt::awaitable<void> serve(std::shared_ptr<const Settings> settings, Slot slot,
                          wire::BufferedReader<sys::ReadHalf> reader, sys::WriteHalf writer,
                          std::shared_ptr<ports::Ports> ports, std::uint64_t conn_id);

}  // namespace qz::ssh
