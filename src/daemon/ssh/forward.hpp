#pragma once
// Channels a client opens to reach a TCP port on this machine's loopback interface ("direct-tcpip"):
// checked at once on the connection's thread, dialled and pumped by a task of the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "sys/fd.hpp"

namespace qz::ports {
class Ports;
}

namespace qz::ssh {

class Channel;
struct ConnContext;

namespace forward {

// The addresses to try, in order, or the refusal text for the log.
using Checked = std::variant<std::vector<boost::asio::ip::address>, std::string>;

// The checks of a direct-tcpip open: the network switch, the port, then the host ("localhost" in any case,
// 127.0.0.1 or ::1, brackets stripped). Nothing is resolved.
Checked check_direct_tcpip(std::string host, std::uint32_t port, const ports::Ports* ports);

// The checks, then a dial of the candidates in order within 5 s; blocks the calling thread for the dial.
// None (logged) when refused or when nothing answered.
std::optional<sys::Fd> dial_direct_tcpip(const std::string& host, std::uint32_t port, const ConnContext& ctx);

// Carries an accepted channel's bytes to and from the socket until both ends are done, as a task of the
// connection.
void pump(std::shared_ptr<Channel> channel, sys::Fd socket, std::string host, std::uint32_t port,
          const ConnContext& ctx);

}  // namespace forward
}  // namespace qz::ssh
