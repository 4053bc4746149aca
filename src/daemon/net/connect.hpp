#pragma once
// net/: relays a client's connection to a TCP port on loopback (`net.connect`); listening_ports/ finds ports.
//
// Loopback connections for `net.connect`: a client reaches a TCP service on this machine's loopback
// interface through its own connection to the daemon. The daemon only dials out, only to 127.0.0.1 and ::1;
// it never listens on TCP.
//
//   auto dialled = co_await net::connect(params, ports);      // switch, params, order, dial
//   if (!dialled.ok()) reply with dialled.error;              // the connection stays usable
//   ... reply, upgrade ...
//   co_await net::serve_tcp(std::move(reader), std::move(writer), std::move(*dialled.socket), conn_id, port);
//
// Include only in transport code: it brings in Asio.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/wire/byte_stream.hpp"
#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::ports {
class Ports;
}

namespace qz::net {

using Tcp = boost::asio::ip::tcp;

inline constexpr std::int64_t kDialFailed = -32010;
inline constexpr std::int64_t kNetDisabled = -32011;
inline constexpr std::chrono::milliseconds kDialTimeout{5000};

// A connected stream and its port, or the failure that answers the request.
struct Dialled {
  std::optional<Tcp::socket> socket;
  std::uint16_t port = 0;
  wire::RpcError error;  // when there is no socket

  bool ok() const { return socket.has_value(); }
};

// Refused with -32011 while net is disabled (before the params are read), -32602 for unreadable params or
// port 0. Tries ::1 then 127.0.0.1, unless the port table saw the port answer on 127.0.0.1.
rt::awaitable<Dialled> connect(json::Value params, std::shared_ptr<const ports::Ports> ports,
                               std::chrono::milliseconds timeout = kDialTimeout);

// Tries the addresses in order under one time limit for all of them; the first that connects wins
// (TCP_NODELAY set). Failures are -32010, worded after the last address's failure or the time-out.
rt::awaitable<Dialled> dial_loopback(std::vector<boost::asio::ip::address> addrs, std::uint16_t port,
                                     std::chrono::milliseconds timeout = kDialTimeout);

// Relays bytes both ways between an upgraded client connection and the TCP stream until both directions
// have ended. Bytes already in the client's reader go first. Each direction's end of stream is passed on
// as a half-close; any failure stops both and resets the TCP connection. Closes everything it was given.
rt::awaitable<void> serve_tcp(wire::BufferedReader<sys::ReadHalf> reader, sys::WriteHalf writer, Tcp::socket tcp,
                              std::uint64_t conn_id, std::uint16_t port);
// The same over a stream served in place, on the stream's executor, the service read on another worker;
// the halves' ends close it.
rt::awaitable<void> serve_tcp(wire::BufferedReader<wire::ByteReadHalf> reader, wire::ByteWriteHalf writer,
                              Tcp::socket tcp, std::uint64_t conn_id, std::uint16_t port);

}  // namespace qz::net
