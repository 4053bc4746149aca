#pragma once
// The daemon side of the socket benchmarks: a real engine on its own runtime over a fresh data dir in the
// temp folder (removed afterwards), and connections to the connection handler over Unix socket pairs.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/context.hpp"
#include "daemon/server/connection.hpp"
#include "support/rt/rt.hpp"

namespace qz::bench {

struct EngineDaemon {
  rt::TaskGroup tasks;  // the connections' handlers: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
  std::filesystem::path dir;
  std::shared_ptr<core::db::Db> db;
  std::shared_ptr<engine::Engine> engine;
  rpc::ServicesPtr services;

  EngineDaemon() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    db = *core::db::Db::open(dir / "qz.sqlite3");
    engine = *engine::Engine::create(runtime.executor(), dir, app::engine_stores(db), app::engine_ports());
    services = std::make_shared<const rpc::Services>(rpc::Services::over(engine));
  }
  ~EngineDaemon() {
    runtime.shutdown();
    services.reset();
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EngineDaemon(const EngineDaemon&) = delete;
  EngineDaemon& operator=(const EngineDaemon&) = delete;

  // A connection served by the handler on the runtime, the client's end: the local socket's (no
  // authentication asked), or, given the transport token, a P2P stream's (its first frame must be `auth`).
  int connect(std::optional<std::string> token = std::nullopt) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    sys::UnixStream s(runtime.executor(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    server::ConnAuth auth;
    auth.token = std::move(token);
    tasks.spawn(runtime.executor(), server::handle_connection("bench", std::move(r), std::move(w), services, auth));
    return fds[0];
  }
};

}  // namespace qz::bench
