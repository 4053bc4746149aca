#pragma once
// The endpoint's side of a relay (docs/relay.md): one TLS connection to one relay, registered under the
// endpoint's id by signing the relay's challenge, over which QUIC datagrams travel to and from other ids.
// A dropped or failed connection is made again after a back-off that doubles up to a limit; every wait is
// given by RelayTiming, so tests run it fast.
//
// The client's tasks run in a group of its own, stopped and joined by close(). Calls may come from any task;
// the events are called on the client's strand and must only post their work elsewhere.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/relays.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::rt {
class TaskGroup;
}

namespace qz::p2p {

// The wire: a frame is its type (one byte), its payload's length (two bytes, big-endian), then the payload.
enum class RelayFrame : std::uint8_t {
  challenge = 1,   // relay: 32 random bytes
  register_ = 2,   // client: public key (32) and signature (64)
  registered = 3,  // relay: the token of the address probe
  send = 4,        // client: destination id (32), datagram
  recv = 5,        // relay: source id (32), datagram
  addrs = 6,       // client: destination id, addresses; relay: source id, addresses (text, one a line)
  observed = 7,    // relay: the client's UDP address as the relay saw its probe
  ping = 8,
  pong = 9,
  error = 10,    // relay: code (two bytes), text; the relay closes after it
  no_peer = 11,  // relay: this id is not registered here
};

inline constexpr std::string_view kRelayAlpn = "qz-relay/1";
inline constexpr std::size_t kRelayMaxPayload = 4096;
inline constexpr std::size_t kRelayNonceLen = 32;
// What a probe datagram starts with, before its token.
inline constexpr std::string_view kRelayProbeMagic = "QZRP";
// What a listener sends toward a dialler's address to open its own NAT for the dialler's path check; a
// QUIC endpoint drops it as a packet too short to read.
inline constexpr std::string_view kPunchMagic = "QZHP";

std::string relay_frame(RelayFrame type, std::string_view payload);
// The bytes a registration signs: the relay's URL binds it to that relay, the challenge to that connection.
std::string relay_register_message(std::string_view relay_url, std::span<const std::uint8_t> challenge);
std::array<std::uint8_t, 64> relay_sign(const SecretKey& key, std::string_view message);

struct RelayTiming {
  // Connecting, TLS and registration together.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds ping_interval{15000};
  // Nothing heard for this long ends the connection.
  std::chrono::milliseconds silence_limit{45000};
  std::chrono::milliseconds backoff_min{1000};
  std::chrono::milliseconds backoff_max{60000};
  // How long closing waits for queued datagrams to leave.
  std::chrono::milliseconds close_grace{500};
};

struct RelayState {
  enum class Phase { connecting, registered, failed };
  Phase phase = Phase::connecting;
  std::string error;          // why the last attempt failed
  std::uint64_t attempt = 0;  // attempts that ended so far
  bool operator==(const RelayState&) const = default;
};

struct RelayEvents {
  std::function<void(const std::array<std::uint8_t, 32>& from, std::string datagram)> datagram;
  std::function<void(const std::array<std::uint8_t, 32>& from, std::vector<std::string> addrs)> peer_addrs;
  std::function<void(const std::array<std::uint8_t, 32>& peer)> no_peer;
  std::function<void(std::string address)> observed;
  // Send `datagram` from the endpoint's UDP socket to the relay's address, so the relay sees where it
  // comes from.
  std::function<void(std::string host, std::uint16_t port, std::string datagram)> probe;
};

class RelayClient {
 public:
  struct Impl;
  static std::shared_ptr<RelayClient> start(rt::Executor ex, RelayUrl url, SecretKey key, RelayTiming timing,
                                            RelayEvents events);
  ~RelayClient();

  const std::string& url() const;
  // Queues one datagram for `to`; false when it was dropped (not registered, or the queue is full).
  bool send_datagram(const std::array<std::uint8_t, 32>& to, std::span<const std::uint8_t> datagram);
  void send_addrs(const std::array<std::uint8_t, 32>& to, const std::vector<std::string>& addrs);
  rt::WatchReceiver<RelayState> state();
  // Ends the connection and the client's tasks, and waits for them.
  rt::awaitable<void> close();

 private:
  RelayClient(std::shared_ptr<Impl> impl, std::shared_ptr<rt::TaskGroup> tasks)
      : impl_(std::move(impl)), tasks_(std::move(tasks)) {}
  std::shared_ptr<Impl> impl_;
  // Outside Impl, which the task holds: dropping the client aborts its task.
  std::shared_ptr<rt::TaskGroup> tasks_;
};

}  // namespace qz::p2p
