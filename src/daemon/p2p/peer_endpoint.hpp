#pragma once
// How the collaboration peers reach the user's other machines: over QUIC, by the endpoint id and relays of
// a link's pairing string. Dials go out from this process's listening endpoint when it listens (one endpoint
// id for both directions), otherwise from one dialling endpoint of our own, bound with the machine's key at
// the first dial and closed at shutdown. Each link connection carries one bidirectional stream with the
// request client on it; the QUIC connection closes once the last handle of that client goes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/collab/peers/endpoint.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/p2p/quic.hpp"

namespace qz::p2p {

class PeerEndpoint final : public collab::peers::Endpoint {
 public:
  // The listening endpoint, or null while this process does not listen.
  using ListenerFn = std::function<std::shared_ptr<p2p::Endpoint>()>;
  // The machine's key and relays (may block on small file reads).
  using IdentityFn = std::function<Result<PeerIdentity>()>;

  // `bind_host` is the UDP address of the dialling endpoint (tests bind loopback).
  PeerEndpoint(ListenerFn listener, IdentityFn identity, std::string bind_host = "0.0.0.0");

  rt::awaitable<Result<collab::peers::Opened>> open(collab::peers::DialTarget target) override;
  // Closes the dialling endpoint, if one was bound, and waits for it; later dials fail. The listening
  // endpoint is not this object's to close.
  rt::awaitable<void> close() override;

  // Whether a dialling endpoint of its own was bound (for tests).
  bool bound() const;

 private:
  Result<std::shared_ptr<p2p::Endpoint>> dial_from(const rt::Executor& ex, const std::vector<std::string>& relays);

  const ListenerFn listener_;
  const IdentityFn identity_;
  const std::string bind_host_;
  // Held across binding (a key file read and a socket bind, both short), so one endpoint is ever bound.
  mutable std::mutex mutex_;
  std::shared_ptr<p2p::Endpoint> client_;
  bool closed_ = false;
};

}  // namespace qz::p2p
