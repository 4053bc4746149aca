#pragma once
// The stand-in for the peer-to-peer transport while there is none: a link reaches another daemon on this
// machine through its local socket, named in the link's relays as "unix:" and the socket's absolute path.
// That daemon judges the connection's "auth" by its links' tokens, as it would a peer-to-peer one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/collab/peers/endpoint.hpp"

namespace qz::collab::peers {

// "unix:/abs/path/qz.sock", the relay text that names a daemon's local socket.
std::string local_socket_relay(const std::filesystem::path& socket);
// The socket a relay text names, when it is a "unix:" relay with an absolute path.
std::optional<std::filesystem::path> local_socket_of(std::string_view relay);
// The endpoint id this daemon's pairing string carries while there is no peer-to-peer endpoint: a valid
// Ed25519 public key derived from the machine id (stable across starts). Nothing is signed with its key;
// the local socket is found by the relay alone.
std::string local_endpoint_id(std::string_view machine_id);

// A client over the local socket at `socket` (qz.sock of a data dir).
rt::awaitable<Result<std::shared_ptr<NdjsonConn>>> connect_local(std::filesystem::path socket);

class LocalSocketEndpoint final : public Endpoint {
 public:
  // Dials the first "unix:" relay of the target.
  rt::awaitable<Result<Opened>> open(DialTarget target) override;
};

}  // namespace qz::collab::peers
