#pragma once
// p2p/: the P2P endpoint: QUIC with pinned keys, pairing, relays.
//
// The P2P endpoint of `qz serve`: made once by the daemon's assembly (app/) and started at most once (at
// start-up when P2P is on, or later when linking an account switches it on), it hands every bidirectional
// stream of every connection to the daemon's connection handler, which makes each one authenticate first
// (transport token or account device).
// A connection over the product's relay is closed while the account site says that relay refuses this
// machine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/base/p2p_status.hpp"
#include "daemon/p2p/quic.hpp"
#include "daemon/p2p/relays.hpp"
#include "daemon/server/connection.hpp"
#include "support/error.hpp"
#include "support/once_cell.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::account {
class Admitter;
}
namespace qz::rt {
class TaskGroup;
}

namespace qz::p2p {

// What the endpoint needs of the running server; handed over once by the serve start-up.
struct ServeContext {
  std::filesystem::path data_dir;
  std::string host;
  std::vector<std::string> relay_values;  // the serve command's --relay-url values
  // What the streams' requests reach; held weakly: the daemon owns its services, and a stream that arrives
  // once they are gone is dropped.
  std::weak_ptr<const rpc::Services> services;
  std::shared_ptr<const std::string> token;  // none: loaded or made when the endpoint starts
  std::shared_ptr<account::Admitter> admitter;
  rt::Executor ex;
  // Where the UDP socket binds (tests bind loopback) and the per-stream connection options.
  std::string bind_host = "0.0.0.0";
  std::uint16_t bind_port = 0;
  std::optional<server::ConnOptions> conn_options;
  // The product's relays, over which a connection is closed while the account site says they refuse this
  // machine; tests name their own.
  std::vector<std::string> default_relays{std::string(DEFAULT_RELAY_URL)};
  RelayTiming relay_timing;
};

// One daemon's endpoint and its cells.
class Listener final : public engine::P2pStatus {
 public:
  Listener();
  ~Listener() override;

  // Stores the context unless one is stored already.
  void set_serve_context(ServeContext context);
  // Binds the endpoint and starts its accept loop unless it listens already; `saved` are p2p.json's relays.
  rt::awaitable<Result<void>> ensure_listening(std::vector<std::string> saved);
  // Records P2P as on in p2p.json, then listens when this process serves.
  rt::awaitable<Result<void>> enable_and_listen(std::filesystem::path data_dir);
  // The bound endpoint, or null.
  std::shared_ptr<Endpoint> endpoint() const;
  std::optional<ResolvedRelays> relays() const;
  // The relays the bound endpoint uses; none while it is not bound.
  std::optional<std::vector<RelayUrl>> listening_relays() const;
  // What the system status tells of the bound endpoint; none while it is not bound.
  std::optional<engine::P2pListening> listening() const override;
  // Closes the endpoint (its connections end) and waits for its tasks.
  rt::awaitable<void> close();

 private:
  rt::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const std::string> token);
  rt::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const std::string> token);

  OnceCell<ServeContext> serve_;
  rt::Mutex starting_;
  OnceCell<std::shared_ptr<Endpoint>> endpoint_;
  OnceCell<ResolvedRelays> relays_;
  std::shared_ptr<rt::TaskGroup> tasks_;
};

// Closes `conn` with code 402 whenever its selected path goes through one of `default_relays` while
// `refused` is true; ends with the connection.
rt::awaitable<void> close_while_relay_refuses(std::shared_ptr<Connection> conn, std::vector<RelayUrl> default_relays,
                                              rt::WatchReceiver<bool> refused, std::string remote);

}  // namespace qz::p2p
