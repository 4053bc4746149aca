#include "daemon/p2p/peer_endpoint.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "daemon/collab/peers/ndjson_stream.hpp"
#include "daemon/collab/peers/pairing.hpp"

namespace qz::p2p {

namespace {

// Keeps a link's QUIC connection open while its request client is in use; closes it when the last handle
// of either goes (a call still running on a replaced cached connection keeps it).
struct Held {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<collab::peers::NdjsonConn> rpc;
  ~Held() {
    rpc.reset();
    connection->close(0, "");
  }
};

}  // namespace

PeerEndpoint::PeerEndpoint(ListenerFn listener, IdentityFn identity, std::string bind_host)
    : listener_(std::move(listener)), identity_(std::move(identity)), bind_host_(std::move(bind_host)) {}

bool PeerEndpoint::bound() const {
  std::lock_guard l(mutex_);
  return client_ != nullptr;
}

Result<std::shared_ptr<p2p::Endpoint>> PeerEndpoint::dial_from(const rt::Executor& ex,
                                                               const std::vector<std::string>& relays) {
  if (listener_)
    if (auto listening = listener_()) return listening;
  std::lock_guard l(mutex_);
  if (closed_) return Error(ErrorKind::closed, "the collab client endpoint is closed");
  if (client_) return client_;
  QZ_TRY(auto identity, identity_());
  EndpointOptions options;
  options.key = identity.key;
  options.host = bind_host_;
  options.accept_incoming = false;
  // The relays of the link that needs the endpoint first, else the machine's own; dials add their links'.
  options.relays = relays.empty() ? relay_texts(identity.relays) : relays;
  auto bound = p2p::Endpoint::bind(ex, std::move(options));
  if (!bound.ok()) return std::move(bound).context("binding the collab client endpoint").error();
  client_ = std::move(*bound);
  return client_;
}

rt::awaitable<Result<collab::peers::Opened>> PeerEndpoint::open(collab::peers::DialTarget target) {
  auto key = collab::peers::endpoint_key(target.endpoint_id);
  if (!key.ok()) co_return std::move(key).context("pairing has a bad endpoint id").error();
  auto ex = co_await boost::asio::this_coro::executor;
  auto from = dial_from(ex, target.relays);
  if (!from.ok()) co_return std::move(from).error();
  auto dialling = (*from)->dial(*key, std::move(target.relays));
  auto dialled = co_await std::move(dialling);
  if (!dialled.ok()) co_return std::move(dialled).context("connecting").error();
  std::shared_ptr<Connection> connection = std::move(*dialled);
  auto opening = connection->open_stream();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) {
    connection->close(0, "");
    co_return std::move(stream).context("opening the stream").error();
  }
  auto [reader, writer] = sys::split(std::move(*stream));
  auto held = std::make_shared<Held>();
  held->connection = std::move(connection);
  held->rpc = collab::peers::start_ndjson(ex, std::move(reader), std::move(writer));
  // The client handed out shares the holder's count, so the connection lasts as long as any handle of it.
  std::shared_ptr<collab::peers::NdjsonConn> rpc(held, held->rpc.get());
  co_return collab::peers::Opened{held, std::move(rpc)};
}

rt::awaitable<void> PeerEndpoint::close() {
  std::shared_ptr<p2p::Endpoint> client;
  {
    std::lock_guard l(mutex_);
    closed_ = true;
    client = std::move(client_);
  }
  if (!client) co_return;
  auto closing = client->close();
  co_await std::move(closing);
}

}  // namespace qz::p2p
