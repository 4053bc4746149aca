#pragma once
// The methods a connection serves itself (the method table's by_connection rows): the terminal, SSH and
// loopback methods, which turn the connection into a raw byte stream for good (the upgrade). A row names
// its upgrade handler (wire/upgrade.hpp); the connection lends it the site below for whatever halves it
// has, and the handler serves the request or leaves it to the refusals (plain code, conn_refusals.cpp).
// Include only in transport code: it brings in Asio.

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/engine/subs/registry.hpp"
#include "daemon/rpc/bind/bind.hpp"
#include "daemon/server/conn_log.hpp"
#include "daemon/server/conn_refusals.hpp"
#include "daemon/wire/conn.hpp"
#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/frames.hpp"
#include "daemon/wire/upgrade.hpp"
#include "support/json/json.hpp"
#include "support/rt/task.hpp"

namespace qz::server {

// The parts of one connection that its handler passes between steps. Only the handler touches them. The
// steps take them by reference: they live in serve_connection's frame, which awaits each step at once.
template <class R, class W>
struct ConnParts {
  std::uint64_t id = 0;
  wire::ConnCtxPtr ctx;      // the handler's reference; dropped at teardown or by the upgrade
  rt::JoinHandle<W> writer;  // gives the write half back once the queue is closed and drained
  wire::BufferedReader<R> reader;
  rpc::ServicesPtr services;
};

using MethodEnd = wire::UpgradeEnd;

// Ends the JSON part of the connection: its subscriptions go (and running requests register none), the
// handler's queue reference is dropped and the writer is awaited without a limit (so every running request's
// reply is written first), then `result` is written as the reply to request `id` straight on the write half.
// The write half comes back for the raw stream; the reader stays in `conn` with what it holds. None when the
// writer or the write failed.
template <class R, class W>
rt::awaitable<std::optional<W>> upgrade(ConnParts<R, W>& conn, std::uint64_t id, json::Value result) {
  if (conn.services && conn.services->subs) conn.services->subs->remove_by_conn(conn.id);
  conn.ctx.reset();
  std::optional<W> out;
  try {
    auto join = conn.writer.join();
    W w = co_await std::move(join);
    out.emplace(std::move(w));
  } catch (...) { log_writer_end(conn.id, "upgrade", std::current_exception()); }
  if (conn.services && conn.services->subs) conn.services->subs->forget_conn(conn.id);
  if (!out) co_return std::nullopt;
  wire::Response reply;
  reply.id = id;
  reply.result = std::move(result);
  std::string line = wire::write_response(reply);
  line += '\n';
  boost::system::error_code ec;
  auto op = boost::asio::async_write(wire::detail::lowest(*out), boost::asio::buffer(line),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec) co_return std::nullopt;
  co_return out;
}

// Queues a line, waiting for room; a closed queue drops it.
inline rt::awaitable<void> send_line(wire::LineSender tx, text::Line line) {
  auto op = tx.send(std::move(line));
  co_await std::move(op);
}

// The connection as an upgrade handler sees it, for one request.
template <class R, class W>
class ConnSite final : public wire::UpgradeSite<R, W> {
 public:
  using Stream = typename wire::UpgradeSite<R, W>::Stream;

  explicit ConnSite(ConnParts<R, W>& conn) : conn_(conn) {}

  std::uint64_t conn_id() const override { return conn_.id; }
  rpc::ServicesPtr services() const override { return conn_.services; }
  std::shared_ptr<ports::Ports> ports() const override { return conn_.services ? conn_.services->ports : nullptr; }
  std::filesystem::path data_dir() const override {
    return conn_.services ? conn_.services->data_dir : std::filesystem::path();
  }
  rt::awaitable<void> refuse(std::uint64_t id, std::int64_t code, std::string message) override {
    return wire::send_error_frame(conn_.ctx->tx, id, code, std::move(message));
  }
  rt::awaitable<void> answer(std::uint64_t id, json::Value result) override {
    wire::Response reply;
    reply.id = id;
    reply.result = std::move(result);
    return send_line(conn_.ctx->tx, text::Line(wire::write_response(reply)));
  }
  rt::awaitable<std::optional<Stream>> upgrade(std::uint64_t id, json::Value result) override {
    auto up = server::upgrade(conn_, id, std::move(result));
    std::optional<W> writer = co_await std::move(up);
    if (!writer) co_return std::nullopt;
    co_return Stream{std::move(conn_.reader), std::move(*writer)};
  }

 private:
  ConnParts<R, W>& conn_;
};

// Halves that can be turned into a local socket's (`to_socket_pair`, found with them): the raw stream of an
// upgrade then goes through a socket pair, so every handler of the local socket serves them too.
template <class R, class W>
concept ToSocketPair = requires(R r, W w, std::string held) {
  {to_socket_pair(std::move(r), std::move(w), std::move(held))};
};

// The connection as a handler of the local socket's halves sees it: at the upgrade, its halves become a
// socket pair's, with what the reader held first.
template <class R, class W>
class BridgedSite final : public wire::LocalSite {
 public:
  explicit BridgedSite(ConnParts<R, W>& conn) : conn_(conn), site_(conn) {}

  std::uint64_t conn_id() const override { return site_.conn_id(); }
  rpc::ServicesPtr services() const override { return site_.services(); }
  std::shared_ptr<ports::Ports> ports() const override { return site_.ports(); }
  std::filesystem::path data_dir() const override { return site_.data_dir(); }
  rt::awaitable<void> refuse(std::uint64_t id, std::int64_t code, std::string message) override {
    return site_.refuse(id, code, std::move(message));
  }
  rt::awaitable<void> answer(std::uint64_t id, json::Value result) override {
    return site_.answer(id, std::move(result));
  }
  rt::awaitable<std::optional<Stream>> upgrade(std::uint64_t id, json::Value result) override {
    auto up = server::upgrade(conn_, id, std::move(result));
    std::optional<W> writer = co_await std::move(up);
    if (!writer) co_return std::nullopt;
    std::string held(conn_.reader.buffered());
    auto pair = to_socket_pair(std::move(conn_.reader.stream()), std::move(*writer), std::move(held));
    if (!pair) co_return std::nullopt;
    auto [reader, out] = sys::split(std::move(pair->first));
    co_return Stream{wire::BufferedReader<sys::ReadHalf>(std::move(reader), std::move(pair->second)), std::move(out)};
  }

 private:
  ConnParts<R, W>& conn_;
  ConnSite<R, W> site_;
};

// Serves a method of a by_connection row: through the upgrade handler its row names, when that handler
// serves this connection's halves (or else those of the local socket they turn into); otherwise refused
// (refuse_connection_method) and the connection reads on. `method` is a row of the static method table
// (rpc::find_method).
template <class R, class W>
rt::awaitable<MethodEnd> serve_connection_method(ConnParts<R, W>& conn, wire::Request request,
                                                 const rpc::Method& method) {
  if (method.upgrade) {
    if constexpr (requires(const wire::Upgrade& u, ConnSite<R, W>& site, wire::Request& r) { u.serve(site, r); }) {
      ConnSite<R, W> site(conn);
      if (auto served = method.upgrade->serve(site, request)) {
        MethodEnd end = co_await std::move(*served);
        co_return end;
      }
    }
    if constexpr (ToSocketPair<R, W>) {
      BridgedSite<R, W> site(conn);
      if (auto served = method.upgrade->serve(site, request)) {
        MethodEnd end = co_await std::move(*served);
        co_return end;
      }
    }
  }
  wire::RpcError refused = refuse_connection_method(method, request.params);
  auto op = wire::send_error_frame(conn.ctx->tx, request.id, refused.code, std::move(refused.message));
  co_await std::move(op);
  co_return MethodEnd::next_frame;
}

}  // namespace qz::server
