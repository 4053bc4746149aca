#include "daemon/p2p/listen.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/settings/p2p_setting.hpp"
#include "daemon/account/account.hpp"
#include "daemon/account/admission.hpp"
#include "daemon/p2p/identity.hpp"
#include "daemon/server/conn_loop.hpp"
#include "daemon/server/token.hpp"
#include "support/log.hpp"
#include "support/rt/group.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/task.hpp"
#include "support/rt/watch.hpp"

namespace qz::p2p {

namespace {

constexpr std::string_view kListenLog = "qz::p2p";
constexpr std::string_view kRelayRefusedReason = "the Quillory relay no longer admits this machine";

std::string joined(const std::vector<RelayUrl>& relays) {
  std::string out;
  for (const auto& r : relays) {
    if (!out.empty()) out += ",";
    out += r.text;
  }
  return out;
}

}  // namespace

Listener::Listener() : tasks_(std::make_shared<rt::TaskGroup>()) {}

Listener::~Listener() = default;

void Listener::set_serve_context(ServeContext context) { serve_.set(std::move(context)); }

std::shared_ptr<Endpoint> Listener::endpoint() const {
  auto* e = endpoint_.get();
  return e ? *e : nullptr;
}

std::optional<ResolvedRelays> Listener::relays() const {
  auto* r = relays_.get();
  return r ? std::optional<ResolvedRelays>(*r) : std::nullopt;
}

std::optional<std::vector<RelayUrl>> Listener::listening_relays() const {
  if (!endpoint()) return std::nullopt;
  auto* r = relays_.get();
  return r ? std::optional<std::vector<RelayUrl>>(r->relays) : std::nullopt;
}

std::optional<engine::P2pListening> Listener::listening() const {
  auto e = endpoint();
  auto* r = relays_.get();
  if (!e || !r) return std::nullopt;
  return engine::P2pListening{e->endpoint_id(), relay_texts(r->relays), std::string(relay_source_name(r->source))};
}

rt::awaitable<Result<void>> Listener::ensure_listening(std::vector<std::string> saved) {
  auto lock = co_await starting_.lock();
  if (endpoint_.get()) co_return Result<void>();
  const ServeContext* ctx = serve_.get();
  if (!ctx) co_return Error(ErrorKind::unavailable, "no gateway serves in this process");

  std::shared_ptr<const std::string> token = ctx->token;
  if (!token) {
    auto loaded = server::load_or_create_token(ctx->data_dir);
    if (!loaded.ok()) co_return std::move(loaded).error();
    token = std::make_shared<const std::string>(std::move(*loaded));
  }
  auto resolved = resolve_relay(ctx->relay_values, saved);
  if (!resolved.ok()) co_return std::move(resolved).error();

  constexpr std::string_view outer = "binding the P2P endpoint";
  auto key = load_or_create_secret(ctx->data_dir);
  if (!key.ok()) co_return std::move(key).context(std::string(outer)).error();

  EndpointOptions options;
  options.key = *key;
  options.host = ctx->bind_host;
  options.port = ctx->bind_port;
  options.relays = relay_texts(resolved->relays);
  options.relay_timing = ctx->relay_timing;
  auto bound = Endpoint::bind(ctx->ex, std::move(options));
  if (!bound.ok()) co_return std::move(bound).context("binding the endpoint").context(std::string(outer)).error();
  std::shared_ptr<Endpoint> endpoint = std::move(*bound);

  log::info(
      kListenLog,
      "qz serve P2P transport listening (token- or account-authenticated) — run `qz p2p` for the pairing string",
      {log::kv("endpoint", endpoint->endpoint_id()), log::kv("relay", joined(resolved->relays)),
       log::kv("relay_source", std::string(relay_source_name(resolved->source))), log::kv("port", endpoint->port())});

  relays_.set(*resolved);
  endpoint_.set(endpoint);
  tasks_->spawn(ctx->ex, [this, endpoint, token] { return accept_loop(endpoint, token); });
  co_return Result<void>();
}

rt::awaitable<Result<void>> Listener::enable_and_listen(std::filesystem::path data_dir) {
  auto setting = core::settings::p2p::load_setting(data_dir);
  if (!setting.ok()) co_return std::move(setting).error();
  if (!setting->enabled) {
    setting->enabled = true;
    auto saved = core::settings::p2p::save_setting(data_dir, *setting);
    if (!saved.ok()) co_return saved;
    log::info(kListenLog, "p2p: enabled in " + (data_dir / "p2p.json").string());
  }
  if (!serve_.get()) co_return Result<void>();
  auto listening = co_await ensure_listening(setting->relays());
  co_return listening;
}

rt::awaitable<void> Listener::accept_loop(std::shared_ptr<Endpoint> endpoint,
                                          std::shared_ptr<const std::string> token) {
  const rt::Executor ex = serve_.get()->ex;
  for (;;) {
    auto next = co_await endpoint->accept();
    if (!next) break;
    std::shared_ptr<Connection> conn = std::move(*next);
    tasks_->spawn(ex, [this, conn, token] { return serve_connection(conn, token); });
  }
}

rt::awaitable<void> Listener::serve_connection(std::shared_ptr<Connection> conn,
                                               std::shared_ptr<const std::string> token) {
  const ServeContext& ctx = *serve_.get();
  auto shaken = co_await conn->handshake();
  if (!shaken.ok()) {
    log::debug(kListenLog, "p2p handshake failed: " + shaken.error().to_string());
    co_return;
  }
  const std::optional<PeerKey> peer = conn->peer();
  const std::string remote = peer ? short_id(*peer) : std::string("none");
  log::info(kListenLog, "p2p connection established", {log::kv("remote", remote)});

  auto refused = account::relay_refused();
  tasks_->spawn(ctx.ex, [conn, refused, remote, default_relays = ctx.default_relays]() mutable {
    auto defaults = parse_relays(default_relays);
    return close_while_relay_refuses(conn, defaults.ok() ? *defaults : std::vector<RelayUrl>{}, std::move(refused),
                                     remote);
  });

  // A device that presented no key cannot be asked about: it has the transport token or nothing.
  auto [closed_tx, closed_rx] = rt::Watch<bool>::channel(false);
  std::shared_ptr<account::ConnAdmission> admission;
  if (ctx.admitter && peer) {
    account::ConnAdmissionParts parts;
    parts.admitter = ctx.admitter;
    std::weak_ptr<Connection> weak = conn;
    parts.close = [weak](std::string reason) {
      if (auto c = weak.lock()) c->close(kCloseNotAdmitted, std::move(reason));
    };
    parts.closed = closed_rx;
    parts.peer = *peer;
    parts.owner = tasks_.get();
    parts.ex = ctx.ex;
    admission = account::make_conn_admission(std::move(parts));
  }

  for (;;) {
    auto stream = co_await conn->accept_stream_end();
    if (!stream) break;
    server::ConnAuth auth{*token, admission};
    auto services = ctx.services.lock();
    if (!services) break;
    // The connection's reads and writes are the stream's own, on the endpoint's strand: served there, the
    // bytes go between QUIC and the connection without a hand-over; requests that wait run on the runtime.
    auto strand = stream->reader.stream().get_executor();
    server::ConnOptions options = ctx.conn_options ? *ctx.conn_options : server::ConnOptions{};
    options.request_executor = ctx.ex;
    tasks_->spawn(ctx.ex,
                  [host = ctx.host, services = std::move(services), options = std::move(options),
                   auth = std::move(auth), stream = std::move(*stream), strand]() mutable -> rt::awaitable<void> {
                    try {
                      auto serving = rt::on_strand(strand, server::serve_connection<StreamReadHalf, StreamWriteHalf>(
                                                               host, std::move(stream.reader), std::move(stream.writer),
                                                               services, std::move(auth), std::move(options)));
                      co_await std::move(serving);
                    } catch (const std::exception& e) {
                      if (rt::is_cancellation(std::current_exception())) throw;
                      log::debug(kListenLog, std::string("p2p stream ended: ") + e.what());
                    }
                  });
  }
  auto info = conn->close_info();
  log::debug(kListenLog, "p2p connection closed: " + (info ? info->text() : std::string("closed")),
             {log::kv("remote", remote)});
  closed_tx.send(true);
}

rt::awaitable<void> Listener::close() {
  if (auto e = endpoint()) {
    auto closing = e->close();
    co_await std::move(closing);
  }
  auto stopping = tasks_->stop();
  co_await std::move(stopping);
}

namespace {

// Each wait on its own receiver, so no frame points into the racing caller's.
rt::awaitable<bool> next_change(rt::WatchReceiver<bool> rx) { co_return co_await rx.changed(); }
rt::awaitable<bool> next_path(rt::WatchReceiver<PathInfo> rx) { co_return co_await rx.changed(); }

}  // namespace

rt::awaitable<void> close_while_relay_refuses(std::shared_ptr<Connection> conn, std::vector<RelayUrl> default_relays,
                                              rt::WatchReceiver<bool> refused, std::string remote) {
  namespace asio = boost::asio;
  if (default_relays.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto paths = conn->paths();
  for (;;) {
    const PathInfo path = paths.get_and_update();
    if (path.ended) co_return;
    if (refused.get_and_update() && path.relay) {
      bool on_default = false;
      for (const auto& r : default_relays) on_default = on_default || r.text == *path.relay;
      if (on_default) {
        log::info(kListenLog, "p2p connection over the Quillory relay closed: the relay no longer admits this machine",
                  {log::kv("remote", remote)});
        conn->close(kCloseRelayRefused, std::string(kRelayRefusedReason));
        co_return;
      }
    }
    // Whichever changes first: the account's flag or the connection's path.
    auto g = asio::experimental::make_parallel_group(asio::co_spawn(ex, next_change(refused), asio::deferred),
                                                     asio::co_spawn(ex, next_path(paths), asio::deferred));
    auto [order, e1, flag_alive, e2, path_alive] =
        co_await g.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<rt::Executor>());
    (void)e1;
    (void)e2;
    if (order[0] == 0 && !flag_alive) co_return;
    if (order[0] == 1 && !path_alive) co_return;
  }
}

}  // namespace qz::p2p
