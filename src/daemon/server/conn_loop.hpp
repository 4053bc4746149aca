#pragma once
// The body of one client connection over any pair of stream halves (the local socket's, a P2P stream's):
//
//   set-up        queue (4096 lines), number, ConnCtx, writer task, 8192-byte reader
//   authenticate  only when handed a transport token: one auth frame (4096 bytes at most) within the
//                 deadline; a failure is answered, the writer gets a short grace, the connection closes
//   frame loop    bad frames answered here; connection-level methods served here (conn_methods.hpp); every
//                 other request is answered here when the method table answers at once, else runs in a
//                 task of its own and queues its reply when done; with
//                 running_requests of them running (their replies waiting for room in the full queue), no
//                 further frame is read until one has queued its reply
//   teardown      subscriptions removed, the handler's queue reference dropped, the writer awaited without
//                 a limit (every running request answers first), the write direction shut down
//
// The handler task is the only reader of the stream and the writer task its only writer until an upgrade;
// they share nothing but the outgoing queue. Include only in transport code: it brings in Asio.

#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "daemon/account/admission.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/server/auth.hpp"
#include "daemon/server/conn_log.hpp"
#include "daemon/server/conn_methods.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/frame_request.hpp"
#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/frames.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace qz::server {

namespace detail {

// `wait_ms` of an object's params when it is a non-negative integer: a long poll's own wait.
inline std::uint64_t wait_ms_of(const json::Value& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("wait_ms");
  if (it == params.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

inline std::string ok_reply(std::uint64_t id) {
  wire::Response r;
  r.id = id;
  r.result = json::Value{{"ok", true}};
  return wire::write_response(r);
}

// What the handler keeps of a request to log and answer it.
struct RequestNote {
  std::uint64_t id = 0;
  std::uint64_t wait_ms = 0;
  std::string method;
  rt::Clock::time_point start;
};

inline RequestNote note_of(const wire::Request& request) {
  return RequestNote{request.id, wait_ms_of(request.params), request.method, rt::Clock::now()};
}

// The reply line of a finished request, logged when it was slow or failed on the daemon's side. Every request
// gets exactly one: one without a response (its dispatch failed with `failure`), or whose reply cannot be
// serialised, is answered -32000.
inline text::Line reply_line(const RequestNote& note, std::uint64_t conn_id, std::chrono::milliseconds slow,
                             std::optional<wire::Response> response, const std::string& failure) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - note.start);
  const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t beyond = elapsed_ms > note.wait_ms ? elapsed_ms - note.wait_ms : 0;
  if (beyond > static_cast<std::uint64_t>(slow.count()))
    log::warn(kServerLog, "slow rpc",
              {log::kv("conn_id", conn_id), log::kv("method", note.method), log::kv("elapsed_ms", elapsed_ms)});
  if (!response) {
    log::warn(kServerLog, "request failed",
              {log::kv("conn_id", conn_id), log::kv("method", note.method), log::kv("error", failure)});
    return wire::error_frame_line(note.id, rpc::kInternal, failure);
  }
  // A failure of the daemon's own (a full disk, a harness that would not start) is logged with its cause:
  // the answer goes to one client, the log stays for whoever looks later. Refused params are the client's.
  if (response->error && response->error->code == rpc::kInternal)
    log::warn(
        kServerLog, "request failed",
        {log::kv("conn_id", conn_id), log::kv("method", note.method), log::kv("error", response->error->message)});
  try {
    return wire::response_line(std::move(*response));
  } catch (const std::exception& e) {
    return wire::error_frame_line(note.id, rpc::kInternal, std::string("could not write the reply: ") + e.what());
  }
}

// A dispatch of the connection's options, holding it while the request runs.
inline rt::awaitable<wire::Response> dispatched_by(DispatchFn dispatch, wire::Request request, rpc::RequestCtx ctx) {
  auto op = dispatch(std::move(request), std::move(ctx));
  wire::Response r = co_await std::move(op);
  co_return r;
}

// A request that waits, until its reply is queued. `running` is held until then (or until a closed queue
// drops the reply).
inline rt::awaitable<void> request_task(RequestNote note, rt::awaitable<wire::Response> op, wire::ConnCtxPtr conn,
                                        std::chrono::milliseconds slow, rt::SemaphorePermit running) {
  std::optional<wire::Response> response;
  std::string failure;
  try {
    wire::Response r = co_await std::move(op);
    response.emplace(std::move(r));
  } catch (...) {
    auto e = std::current_exception();
    if (rt::is_cancellation(e)) throw;
    failure = rt::describe_failure(e);
  }
  text::Line line = reply_line(note, conn->conn_id, slow, std::move(response), failure);
  auto send = conn->tx.send_last(std::move(line));
  co_await std::move(send);  // a closed queue (the client is gone) drops it
  running.release();
}

// Counts one more running request of a connection.
inline void count_running(ConnStats* stats, const rt::Semaphore& running, std::size_t limit) {
  if (!stats) return;
  const std::size_t now = limit - running.available();
  std::size_t most = stats->most_running.load();
  while (now > most && !stats->most_running.compare_exchange_weak(most, now)) {}
}

// Which scope a presented token opens, if any.
using CredentialCheck = std::function<std::optional<AuthScope>(std::string_view)>;

struct AuthStep {
  enum class Kind { accepted, account, closed, expired };
  Kind kind = Kind::closed;
  AuthScope scope;
  std::optional<std::uint64_t> id;  // the auth frame's id, when it had one
};

// Reads auth frames until one decides; every outcome but `account` has queued its answer already. `reader`
// is the connection's (ConnParts), and with_timeout ends this before it returns.
template <class R>
rt::awaitable<AuthStep> authenticate_before_deadline(wire::BufferedReader<R>* reader, wire::LineSender tx,
                                                     std::uint64_t conn_id, CredentialCheck check,
                                                     rt::Clock::time_point deadline) {
  for (;;) {
    auto read = wire::read_frame(*reader, wire::kAuthFrameCap);
    auto frame = co_await std::move(read);
    if (!frame.ok()) {
      // The deadline cancels a pending read, which then ends as a read error: that is the deadline's.
      if (rt::Clock::now() >= deadline) co_return AuthStep{AuthStep::Kind::expired, AuthScope::full(), std::nullopt};
      log::warn(kServerLog, fmt::format("conn {}: rejected auth frame: {}", conn_id, frame.error().to_string()));
      auto op = wire::send_error_frame(tx, std::nullopt, wire::kParseError, "invalid auth frame");
      co_await std::move(op);
      co_return AuthStep{};
    }
    if (!*frame) co_return AuthStep{};
    if (text::trim(**frame).empty()) continue;
    auto parsed = json::parse(**frame);
    if (!parsed.ok()) {
      auto op = wire::send_error_frame(tx, std::nullopt, wire::kParseError, "parse error in auth frame");
      co_await std::move(op);
      co_return AuthStep{};
    }
    const json::Value& v = *parsed;
    const std::optional<std::uint64_t> id = wire::request_id_of(v);
    bool is_auth = false;
    const std::string* token = nullptr;
    bool account = false;
    if (v.is_object()) {
      auto m = v.find("method");
      is_auth = m != v.end() && m->is_string() && m->get_ref<const std::string&>() == "auth";
      auto p = v.find("params");
      if (p != v.end() && p->is_object()) {
        if (auto t = p->find("token"); t != p->end() && t->is_string()) token = &t->get_ref<const std::string&>();
        auto a = p->find("account");
        account = a != p->end() && a->is_boolean() && a->get<bool>();
      }
    }
    if (is_auth && token) {
      if (auto scope = check(*token)) {
        auto op = tx.send(ok_reply(id.value_or(0)));
        co_await std::move(op);
        co_return AuthStep{AuthStep::Kind::accepted, std::move(*scope), id};
      }
    } else if (is_auth && account) {
      co_return AuthStep{AuthStep::Kind::account, AuthScope::full(), id};
    }
    log::warn(kServerLog, fmt::format("conn {}: auth failed, closing", conn_id));
    auto op = wire::send_error_frame(tx, id, kAuthRequired, "authentication required");
    co_await std::move(op);
    co_return AuthStep{};
  }
}

// The scope the connection is accepted with, or none when it must close (its answer is queued).
template <class R, class W>
rt::awaitable<std::optional<AuthScope>> authenticate_with_deadline(ConnParts<R, W>& conn, ConnAuth auth,
                                                                   std::chrono::milliseconds limit) {
  CredentialCheck check = [token = *auth.token, peers = conn.services ? conn.services->peers : nullptr](
                              std::string_view presented) -> std::optional<AuthScope> {
    // An empty token opens nothing, whatever the daemon was handed.
    if (presented.empty()) return std::nullopt;
    if (secret::equal(presented, token)) return AuthScope::full();
    if (peers)
      if (auto machine = peers->machine_for_token(presented)) return AuthScope::collab_peer(std::move(*machine));
    return std::nullopt;
  };
  const auto deadline = rt::deadline_after(rt::saturate(limit));
  auto exchange = rt::with_timeout(
      limit, authenticate_before_deadline<R>(&conn.reader, conn.ctx->tx, conn.id, std::move(check), deadline));
  auto step = co_await std::move(exchange);
  if (!step.ok() || step->kind == AuthStep::Kind::expired) {
    log::warn(kServerLog, fmt::format("conn {}: authentication deadline expired, closing", conn.id));
    auto op = wire::send_error_frame(conn.ctx->tx, std::nullopt, kAuthRequired, "authentication required");
    co_await std::move(op);
    co_return std::nullopt;
  }
  if (step->kind == AuthStep::Kind::accepted) co_return std::move(step->scope);
  if (step->kind == AuthStep::Kind::closed) co_return std::nullopt;

  // A device of the linked account: asked outside the deadline (the admission keeps its own limit).
  account::Admission admission = account::Admission::not_linked();
  if (auth.admission) {
    auto op = auth.admission->admit();
    admission = co_await std::move(op);
  }
  if (auto refusal = admission.refusal()) {
    auto op = wire::send_error_frame(conn.ctx->tx, step->id, refusal->code, std::move(refusal->message));
    co_await std::move(op);
    co_return std::nullopt;
  }
  auto op = conn.ctx->tx.send(ok_reply(step->id.value_or(0)));
  co_await std::move(op);
  log::info(kServerLog, fmt::format("conn {}: account device admitted", conn.id));
  co_return AuthScope::full();
}

template <class W>
void shutdown_send(W& w) {
  if constexpr (requires(W & x, boost::system::error_code & e) {
                  wire::detail::lowest(x).shutdown(boost::asio::socket_base::shutdown_send, e);
                }) {
    boost::system::error_code ec;
    wire::detail::lowest(w).shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
}

// After a refused authentication: the writer gets `grace` to deliver the answer, then is stopped.
template <class R, class W>
rt::awaitable<void> close_refused(ConnParts<R, W>& conn, std::chrono::milliseconds grace) {
  conn.ctx.reset();
  bool ended = true;
  try {
    auto op = rt::with_timeout(grace, conn.writer.join());
    auto r = co_await std::move(op);
    ended = r.ok();
  } catch (...) {
    // The writer failed: it has ended.
    log_writer_end(conn.id, "refused close", std::current_exception());
  }
  if (!ended) {
    conn.writer.abort();
    try {
      auto op = conn.writer.join();
      co_await std::move(op);
    } catch (...) { log_writer_end(conn.id, "refused close", std::current_exception()); }
  }
}

// After the frame loop: running requests answer, everything queued is written, then the write direction
// is shut down.
template <class R, class W>
rt::awaitable<void> close_served(ConnParts<R, W>& conn) {
  if (conn.services && conn.services->subs) conn.services->subs->remove_by_conn(conn.id);
  conn.ctx.reset();
  try {
    auto op = conn.writer.join();
    W out = co_await std::move(op);
    shutdown_send(out);
  } catch (...) { log_writer_end(conn.id, "close", std::current_exception()); }
  if (conn.services && conn.services->subs) conn.services->subs->forget_conn(conn.id);
}

}  // namespace detail

template <class R, class W>
rt::awaitable<void> serve_connection(std::string host, R read_half, W write_half, rpc::ServicesPtr services,
                                     ConnAuth auth, ConnOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;

  auto channel = rt::Mpsc<text::Line>::channel(wire::kConnQueueLines);
  const std::uint64_t id = NEXT_CONN_ID.fetch_add(1);
  auto ctx = std::make_shared<wire::ConnCtx>(wire::ConnCtx{std::move(channel.first), id});
  // The connection's own tasks, its writer and its running requests: the teardown waits for them through
  // the writer; a handler ended early (aborted) ends them with it.
  rt::TaskGroup conn_tasks;
  const std::size_t running_limit = std::max<std::size_t>(options.running_requests, 1);
  auto running = std::make_shared<rt::Semaphore>(running_limit);
  auto writer = conn_tasks.spawn(ex, wire::writer_loop<W>(std::move(channel.second), std::move(write_half)));
  ConnParts<R, W> conn{id, std::move(ctx), std::move(writer), wire::BufferedReader<R>(std::move(read_half)), services};

  AuthScope scope = AuthScope::full();
  // A connection handed no token (the local socket) is trusted as it is; an `auth` on it is an unknown method.
  if (auth.token) {
    auto op = detail::authenticate_with_deadline(conn, std::move(auth), options.auth_deadline);
    auto accepted = co_await std::move(op);
    if (!accepted) {
      auto close = detail::close_refused(conn, options.auth_writer_grace);
      co_await std::move(close);
      co_return;
    }
    scope = std::move(*accepted);
    if (!scope.is_full()) log::info(kServerLog, fmt::format("conn {}: collaboration peer {}", id, scope.machine));
  }

  for (;;) {
    auto read = wire::read_frame(conn.reader, wire::kFrameCap);
    auto frame = co_await std::move(read);
    if (!frame.ok()) {
      log::debug(kServerLog, fmt::format("conn {}: read error: {}", id, frame.error().to_string()));
      break;
    }
    if (!*frame) break;
    std::string& line = **frame;
    if (text::trim(line).empty()) continue;

    FrameRequest got;
    const bool large = line.size() >= kLargeFrame;
    if (!large) {
      got = read_frame_request(line, id);
    } else {
      auto op =
          read_large_frame_request(std::move(line), id, options.dispatch ? params_read_whole : params_shape_by_table);
      got = co_await std::move(op);
    }
    if (!got.request) {
      auto op = conn.ctx->tx.send(std::move(got.answer));
      co_await std::move(op);
      continue;
    }
    auto& request = got.request;

    if (auto refusal = scope.refuse(request->method, request->params)) {
      log::warn(kServerLog, fmt::format("conn {}: refused {} at collaboration scope", id, request->method));
      auto op = wire::send_error_frame(conn.ctx->tx, request->id, kAuthRequired, std::move(*refusal));
      co_await std::move(op);
      continue;
    }

    if (const rpc::Method* method = rpc::find_method(request->method); method && method->by_connection()) {
      auto op = serve_connection_method(conn, std::move(*request), *method);
      MethodEnd end = co_await std::move(op);
      if (end == MethodEnd::next_frame) continue;
      if (end == MethodEnd::close) break;
      co_return;  // upgraded, and its raw stream is over
    }

    // The method table answers at once when it can (an unknown method, params that do not read, a handler
    // that does not wait): the reply is queued from here, without a task of its own.
    detail::RequestNote note = detail::note_of(*request);
    rpc::RequestCtx rctx{services, conn.ctx, host};
    std::optional<rt::awaitable<wire::Response>> later;
    if (options.dispatch) {
      later.emplace(detail::dispatched_by(options.dispatch, std::move(*request), std::move(rctx)));
    } else {
      std::optional<wire::Response> now;
      std::string failure;
      try {
        std::optional<rpc::Dispatched> read;
        if (large) {
          auto op = dispatch_large(std::move(*request), std::move(rctx));
          read.emplace(co_await std::move(op));
        } else {
          read.emplace(rpc::dispatch_now(std::move(*request), std::move(rctx)));
        }
        rpc::Dispatched& dispatched = *read;
        if (auto* r = std::get_if<wire::Response>(&dispatched)) now.emplace(std::move(*r));
        else later.emplace(std::move(std::get<rt::awaitable<wire::Response>>(dispatched)));
      } catch (...) { failure = rt::describe_failure(std::current_exception()); }
      if (!later) {
        text::Line reply = detail::reply_line(note, id, options.slow_rpc, std::move(now), failure);
        // The writer, when it waits, writes the reply on this thread at once: no other worker is woken.
        auto op = conn.ctx->tx.send_last(std::move(reply));
        co_await std::move(op);
        continue;
      }
    }

    // With every place taken, nothing more is read until a running request has queued its reply.
    std::optional<rt::SemaphorePermit> permit = running->try_acquire();
    if (!permit) {
      if (options.stats) {
        options.stats->read_pauses.fetch_add(1);
        options.stats->paused = true;
      }
      auto place = running->acquire();
      permit.emplace(co_await std::move(place));
      if (options.stats) options.stats->paused = false;
    }
    detail::count_running(options.stats.get(), *running, running_limit);
    conn_tasks.spawn(
        options.request_executor.value_or(ex),
        detail::request_task(std::move(note), std::move(*later), conn.ctx, options.slow_rpc, std::move(*permit)));
  }

  auto close = detail::close_served(conn);
  co_await std::move(close);
}

}  // namespace qz::server
