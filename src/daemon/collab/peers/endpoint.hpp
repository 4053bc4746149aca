#pragma once
// How this daemon reaches another machine's daemon: an endpoint opens one connection to the machine a link
// names and one bidirectional byte stream on it, with the request client running over that stream. The
// peer-to-peer transport implements it (p2p/peer_endpoint.hpp); tests give stand-ins of their own.

#include <memory>
#include <string>
#include <vector>

#include "daemon/collab/peers/ndjson_conn.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::peers {

// Where a linked machine is found: what its pairing string names.
struct DialTarget {
  std::string endpoint_id;
  std::vector<std::string> relays;
};

// One open connection: the transport's connection object (kept while the client is used; may be empty)
// and the client over its stream.
struct Opened {
  std::shared_ptr<void> connection;
  std::shared_ptr<NdjsonConn> rpc;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Connects and opens the stream. A failure's text says which step failed.
  virtual rt::awaitable<Result<Opened>> open(DialTarget target) = 0;
  // Closes what the endpoint holds, at shutdown; connections already open stay usable until released.
  virtual rt::awaitable<void> close() { co_return; }
};

// Where this process has no transport to other machines: every dial fails.
class NoTransport final : public Endpoint {
 public:
  rt::awaitable<Result<Opened>> open(DialTarget) override {
    co_return Error(ErrorKind::unavailable, "connecting: this process has no peer-to-peer transport");
  }
};

}  // namespace qz::collab::peers
