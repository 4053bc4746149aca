#pragma once
// QUIC endpoints on the runtime: one UDP socket carrying any number of connections (ngtcp2 with its GnuTLS
// helper; TLS 1.3 from the machine's key, ALPN "quillory-qz/1"). A bidirectional stream is handed over
// either as one end of a local socket pair, so that whoever uses it reads and writes an ordinary stream (the
// endpoint moves the bytes between the pair and the QUIC stream, with QUIC's flow control behind both), or,
// to a reader and writer on the endpoint's strand, as the stream itself (StreamEnd): no pair, no copy
// through the kernel and no wake-up between them.
//
// Every QUIC step of an endpoint runs on one strand of its own; the calls below may come from any task.

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/relay_client.hpp"
#include "daemon/p2p/tls_identity.hpp"
#include "daemon/wire/byte_stream.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"
#include "sys/ipc.hpp"

namespace qz::p2p {

using PeerKey = std::array<std::uint8_t, 32>;

// Application close codes.
inline constexpr std::uint64_t kCloseRelayRefused = 402;
inline constexpr std::uint64_t kCloseNotAdmitted = 403;

// How a connection ended.
struct CloseInfo {
  bool application = false;  // closed by an application (with `code`), not by the transport
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
  std::string text() const;  // for logs
};

// The path a connection uses: direct, or through the relay with this URL.
struct PathInfo {
  std::optional<std::string> relay;
  bool ended = false;  // the connection is gone: no path any more
  bool operator==(const PathInfo&) const = default;
};

struct EndpointOptions {
  SecretKey key;
  std::string host = "0.0.0.0";  // the UDP address to bind
  std::uint16_t port = 0;        // 0: the system picks
  bool accept_incoming = true;   // false: a dialling endpoint only
  // Handshakes in progress at once; Initial packets beyond are dropped, so a flood cannot grow memory.
  std::size_t max_handshaking = 256;
  // Once this many handshakes are in progress, a new client first proves its address with a stateless
  // Retry: a flood from forged addresses then holds no slot, and real clients still get in.
  std::size_t retry_above = 32;
  // How long the token of a Retry stays good.
  std::chrono::milliseconds retry_token_lifetime{10000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};
  // The application protocol offered; a peer that does not agree on ours fails the handshake.
  std::string alpn{ALPN};
  // Bidirectional streams a peer may have open at once.
  std::uint64_t max_streams = 100;
  // Relays to register with from the start, so peers reach this endpoint through them (docs/relay.md).
  // Dialling by id registers with the peer's relays as well.
  std::vector<std::string> relays;
  RelayTiming relay_timing;
  // Bytes a peer may send ahead of what we have taken, per stream and per connection.
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t conn_window = 8 << 20;
};

class Endpoint;

// One bidirectional QUIC stream read and written in place. Every call, and the completion of every
// operation, is on the endpoint's strand (get_executor()): whoever uses it runs there. A write takes what
// the stream's send window has room for; a read, what the peer sent, returning credit to it as it goes.
class StreamEnd final : public wire::ByteStream {
 public:
  struct Core;
  explicit StreamEnd(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  executor_type get_executor() const override;
  std::optional<std::size_t> read_now(char* data, std::size_t size, boost::system::error_code& ec) override;
  std::size_t write_now(std::string_view bytes, boost::system::error_code& ec) override;
  bool give_now(std::unique_ptr<char[]>& data, std::size_t size, boost::system::error_code& ec) override;
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) override;
  void drop_reader() override;
  void drop_writer() override;
  std::optional<std::pair<sys::UnixStream, std::string>> to_socket_pair(std::string held) override;

 private:
  void start(Op op) override;

  std::shared_ptr<Core> core_;
};

// The stream's two directions, as the local socket's halves are (wire/byte_stream.hpp).
using StreamReadHalf = wire::ByteReadHalf;
using StreamWriteHalf = wire::ByteWriteHalf;

struct StreamHalves {
  StreamReadHalf reader;
  StreamWriteHalf writer;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Completes once the handshake is through (the peer's key pinned when one is expected), or with the
  // reason it failed.
  rt::awaitable<Result<void>> handshake();
  // The peer's key, once the handshake is through; none when the peer presented none (an app may not).
  std::optional<PeerKey> peer() const;
  // The next bidirectional stream the peer opened; none once the connection has ended.
  rt::awaitable<std::optional<sys::UnixStream>> accept_stream();
  // The same stream in place, for a reader and writer on the endpoint's strand.
  rt::awaitable<std::optional<StreamHalves>> accept_stream_end();
  // Opens a bidirectional stream, waiting while the peer allows no more at once.
  rt::awaitable<Result<sys::UnixStream>> open_stream();
  // The same stream in place, for a reader and writer on the endpoint's strand.
  rt::awaitable<Result<StreamHalves>> open_stream_end();
  // Closes the connection with an application error code and reason.
  void close(std::uint64_t code, std::string reason);
  // Completes once the connection has ended.
  rt::awaitable<CloseInfo> closed();
  std::optional<CloseInfo> close_info() const;
  // The connection's current path, and its changes; the last value says the connection has ended.
  rt::WatchReceiver<PathInfo> paths();

 private:
  std::shared_ptr<Impl> impl_;
};

class Endpoint {
 public:
  struct Impl;
  // Binds the UDP socket and starts receiving.
  static Result<std::shared_ptr<Endpoint>> bind(rt::Executor ex, EndpointOptions options);
  ~Endpoint();

  std::uint16_t port() const;
  std::string endpoint_id() const;
  // The next incoming connection attempt (its handshake under way); none once the endpoint is closed.
  rt::awaitable<std::optional<std::shared_ptr<Connection>>> accept();
  // Dials the endpoint at `host`:`port` whose key must be `expected`.
  rt::awaitable<Result<std::shared_ptr<Connection>>> dial(std::string host, std::uint16_t port, PeerKey expected);
  // Dials the endpoint with id `expected` through its relays, tried in order; the connection then moves to
  // a direct UDP path when the peers' addresses, exchanged through the relay, answer.
  rt::awaitable<Result<std::shared_ptr<Connection>>> dial(PeerKey expected, std::vector<std::string> relays);
  // Closes every connection (code 0), the relay connections and the socket, and waits for the endpoint's
  // tasks to end.
  rt::awaitable<void> close();
  // Connections alive now.
  std::size_t connections() const;

 private:
  explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz::p2p
