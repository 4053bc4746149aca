#pragma once
// Channels a client opens to reach a TCP port on this machine's loopback interface ("direct-tcpip"):
// checked at once on the connection's thread, dialled and pumped by a task of the connection.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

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

// Checks on the calling thread; refuses at once, or starts the dial and the pump as a task of the connection.
void direct_tcpip(std::shared_ptr<Channel> channel, std::string host, std::uint32_t port, const ConnContext& ctx);

}  // namespace forward
}  // namespace qz::ssh
