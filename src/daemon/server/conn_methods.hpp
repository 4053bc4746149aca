#pragma once
// The methods a connection serves itself (the method table's by_connection rows): the terminal, SSH and
// loopback methods, four of which turn the connection into a raw byte stream for good (the upgrade), and the
// upgrade itself. Only the upgrade depends on the transport's stream types; the refusals are plain code in
// conn_refusals.cpp. Include only in transport code: it brings in Asio.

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

#include "daemon/engine/engine.hpp"
#include "daemon/net/connect.hpp"
#include "daemon/rpc/bind.hpp"
#include "daemon/server/conn_log.hpp"
#include "daemon/server/conn_refusals.hpp"
#include "daemon/wire/conn.hpp"
#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/frames.hpp"
#include "support/json/json.hpp"
#include "support/rt/task.hpp"

namespace qz::server {

// The parts of one connection that its handler passes between steps. Only the handler touches them.
template <class R, class W>
struct ConnParts {
  std::uint64_t id = 0;
  wire::ConnCtxPtr ctx;           // the handler's reference; dropped at teardown or by the upgrade
  rt::JoinHandle<W> writer;       // gives the write half back once the queue is closed and drained
  wire::BufferedReader<R> reader;
  std::shared_ptr<engine::Engine> engine;
};

// What the handler does after a connection-level method: read the next frame, end the connection, or
// nothing more (the connection was upgraded and its raw stream has ended).
enum class MethodEnd { next_frame, close, upgraded };

// Ends the JSON part of the connection: its subscriptions go (and running requests register none), the
// handler's queue reference is dropped and the writer is awaited without a limit (so every running request's
// reply is written first), then `result` is written as the reply to request `id` straight on the write half.
// The write half comes back for the raw stream; the reader stays in `conn` with what it holds. None when the
// writer or the write failed.
template <class R, class W>
rt::awaitable<std::optional<W>> upgrade(ConnParts<R, W>& conn, std::uint64_t id, json::Value result) {
  if (conn.engine) conn.engine->subs()->remove_by_conn(conn.id);
  conn.ctx.reset();
  std::optional<W> out;
  try {
    auto join = conn.writer.join();
    W w = co_await std::move(join);
    out.emplace(std::move(w));
  } catch (...) {
    log_writer_end(conn.id, "upgrade", std::current_exception());
  }
  if (conn.engine) conn.engine->subs()->forget_conn(conn.id);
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

// Serves a method of a by_connection row. net.connect relays a loopback TCP stream over the local socket's
// connections; every other one is refused (refuse_connection_method) and the connection reads on.
template <class R, class W>
rt::awaitable<MethodEnd> serve_connection_method(ConnParts<R, W>& conn, wire::Request request,
                                                 const rpc::Method& method) {
  if (request.method == "net.connect") {
    if constexpr (std::is_same_v<R, sys::ReadHalf> && std::is_same_v<W, sys::WriteHalf>) {
      auto dial = net::connect(request.params, conn.engine ? conn.engine->ports() : nullptr);
      net::Dialled dialled = co_await std::move(dial);
      if (!dialled.ok()) {
        // A refused dial ends the connection once this answer (and what was queued before it) is written.
        auto op = wire::send_error_frame(conn.ctx->tx, request.id, dialled.error.code, dialled.error.message);
        co_await std::move(op);
        co_return MethodEnd::close;
      }
      auto up = upgrade(conn, request.id, json::Value{{"ok", true}});
      std::optional<W> writer = co_await std::move(up);
      if (!writer) co_return MethodEnd::upgraded;  // the TCP stream closes with `dialled`
      auto relay = net::serve_tcp(std::move(conn.reader), std::move(*writer), std::move(*dialled.socket), conn.id,
                                  dialled.port);
      co_await std::move(relay);
      co_return MethodEnd::upgraded;
    }
  }
  wire::RpcError refused = refuse_connection_method(method, request.params);
  auto op = wire::send_error_frame(conn.ctx->tx, request.id, refused.code, std::move(refused.message));
  co_await std::move(op);
  co_return MethodEnd::next_frame;
}

}  // namespace qz::server
