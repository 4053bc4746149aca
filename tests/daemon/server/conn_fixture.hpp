#pragma once
// A connection handler over one end of a real Unix socket pair, with a real engine (database in a temp
// dir), and the other end held by the test as a plain blocking client. The method table can be replaced by a
// scripted one: "echo" answers its params, "wait" waits for the test's gate, "sleep" sleeps params.ms,
// "bytes" answers text that is not UTF-8, "throw" fails, "no_space" answers the daemon's own failure and
// "refused" a client's mistake, "sub" subscribes the connection to chat "s-1",
// "conn_id" answers the connection's number; any other method goes to the real method table.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/rpc/served.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/engine/subs/registry_for_tests.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"
#include "daemon/app/stores.hpp"

namespace qz::server::testing {

// The client's end: blocking reads with a 10 s safety limit (a passing test never waits for it).
class Client {
 public:
  explicit Client(int fd) : fd_(fd) { wait_up_to(10); }
  void wait_up_to(long seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Client& operator=(Client&&) = delete;

  // False when the daemon's end is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its line feed; none at end of stream (or after the safety limit).
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // The next line read as JSON (null at end of stream).
  json::Value reply() {
    auto l = line();
    if (!l) return json::Value();
    return json::Value::parse(*l);
  }
  // True when the stream ends with nothing more to read.
  bool ends() {
    while (buf_.empty())
      if (!fill()) return true;
    return false;
  }
  // Whatever arrives until the end of the stream.
  std::string rest() {
    while (fill()) {}
    return std::exchange(buf_, {});
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n;
    do {
      // A socket with a receive time-out is never restarted after a signal.
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      std::fprintf(stderr, "test client: recv failed: %s\n", std::strerror(errno));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

class ConnTest : public rt::testing::RtTest {
 protected:
  ConnTest() {
    auto opened = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(opened.ok());
    db = *opened;
    auto e = engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports());
    EXPECT_TRUE(e.ok());
    engine = *e;
    services = rpc::testing::served_ptr(engine, db);
  }
  ~ConnTest() override { runtime_.reset(); }

  struct Served {
    Client client;
    rt::JoinHandle<void> handler;
    // The handler's end of the pair (owned by it): for looking at what waits unread in its socket.
    int daemon_fd = -1;
  };

  ConnOptions options() {
    ConnOptions o;
    o.dispatch = [gate = gate](wire::Request r, rpc::RequestCtx ctx) -> rt::awaitable<wire::Response> {
      wire::Response out;
      out.id = r.id;
      if (r.method == "echo") {
        out.result = r.params;
      } else if (r.method == "wait") {
        co_await gate->notified();
        out.result = json::Value("waited");
      } else if (r.method == "sleep") {
        co_await rt::sleep_for(std::chrono::milliseconds(r.params.value("ms", 0)));
        out.result = json::Value("slept");
      } else if (r.method == "bytes") {
        out.result = json::Value(std::string("a\xff"));
      } else if (r.method == "throw") {
        throw std::runtime_error("the handler broke");
      } else if (r.method == "no_space") {
        out.error = wire::RpcError{-32000, "writing the row: No space left on device"};
      } else if (r.method == "refused") {
        out.error = wire::RpcError{-32602, "missing field `session_id`"};
      } else if (r.method == "wait_sub") {
        co_await gate->notified();
        ctx.engine()->subs()->register_subscription("q2", "s-1", false, ctx.conn->conn_id, ctx.conn->tx);
        out.result = json::Value::object();
      } else if (r.method == "sub") {
        ctx.engine()->subs()->register_subscription("q1", "s-1", false, ctx.conn->conn_id, ctx.conn->tx);
        out.result = json::Value::object();
      } else if (r.method == "conn_id") {
        out.result = json::Value(ctx.conn->conn_id);
      } else {
        auto op = rpc::dispatch(std::move(r), std::move(ctx));
        out = co_await std::move(op);
      }
      co_return out;
    };
    return o;
  }

  Served serve(ConnAuth auth = {}, std::optional<ConnOptions> opts = std::nullopt) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    auto h = spawn(ex(), handle_connection("host-1", std::move(r), std::move(w), services, std::move(auth),
                                           opts ? std::move(*opts) : options()));
    return Served{Client(fds[0]), std::move(h), fds[1]};
  }

  void join(Served& s) {
    auto h = s.handler;
    run([h]() mutable -> rt::awaitable<void> { co_await h.join(); });
  }

  // Whether a connection's teardown has begun: it has seen the end of its input, its subscriptions are gone
  // and it is closed to new ones, until its running requests are over.
  bool teardown_began() { return subs::SubsRegistryForTests::any_closing(*engine->subs()); }

  qz::testing::TempDir dir;
  std::shared_ptr<core::db::Db> db;
  std::shared_ptr<engine::Engine> engine;
  // What the connections' requests reach: the engine's.
  rpc::ServicesPtr services;
  std::shared_ptr<rt::Notify> gate = std::make_shared<rt::Notify>();
};

// {"id":…,"error":{"code":…,"message":…}} as a value.
inline json::Value error_reply(json::Value id, std::int64_t code, std::string message) {
  return json::Value{{"id", std::move(id)}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

}  // namespace qz::server::testing
