#pragma once
// The P2P benchmarks' two sides of the daemon program: one `qz serve --p2p` of its own (its endpoint's key
// and port read from its log, its token from its data folder), and this process's dialling endpoint, whose
// streams come out authenticated with the token as blocking descriptors.
#include <fcntl.h>

#include <fstream>
#include <regex>
#include <thread>

#include "daemon/p2p/quic.hpp"
#include "daemon/server/serve_process.hpp"
#include "line_client.hpp"
#include "support/rt/rt.hpp"

namespace qz::bench {

namespace fs = std::filesystem;
using qz::testing::ServeProcess;

// One `qz serve --p2p` for the whole run, with where its endpoint listens and its token.
struct Daemon {
  qz::testing::TempDir dir;
  std::unique_ptr<ServeProcess> process;
  qz::p2p::PeerKey key{};
  std::uint16_t port = 0;
  std::string token;

  Daemon() {
    process = std::make_unique<ServeProcess>(
        dir / "data", std::vector<std::string>{"--p2p", "--relay-url", "https://relay.test.invalid"});
    if (!process->wait_listening()) std::abort();
    const std::regex listening(R"(P2P transport listening.*endpoint=([0-9a-f]{64}).*port=([0-9]+))");
    std::smatch m;
    std::string out;
    for (int i = 0; i < 10000 && !std::regex_search(out = process->out(), m, listening); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m.empty()) std::abort();
    const std::string hex = m[1].str();
    for (std::size_t i = 0; i < 32; ++i)
      key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    port = static_cast<std::uint16_t>(std::stoi(m[2].str()));
    std::ifstream(dir / "data" / "qz.token") >> token;
    if (token.empty()) std::abort();
  }
  fs::path socket() const { return dir / "data" / "qz.sock"; }
  pid_t pid() const { return process->pid(); }
};

// Started on first use, stopped when the run ends.
inline Daemon& daemon_process() {
  static Daemon d;
  return d;
}

// The dialling side: this process's own endpoint on a small runtime.
struct Dialler {
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  std::shared_ptr<qz::p2p::Endpoint> ep;

  Dialler() {
    qz::p2p::EndpointOptions o;
    o.key = qz::p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{42});
    o.host = "127.0.0.1";
    o.accept_incoming = false;
    auto bound = qz::p2p::Endpoint::bind(runtime.executor(), std::move(o));
    if (!bound.ok()) std::abort();
    ep = *bound;
  }
  ~Dialler() {
    qz::rt::block_on(runtime, [ep = ep]() -> qz::rt::awaitable<void> { co_await ep->close(); });
  }

  std::shared_ptr<qz::p2p::Connection> connect(const Daemon& d) {
    auto conn = qz::rt::block_on(
        runtime,
        [ep = ep, port = d.port, key = d.key]() -> qz::rt::awaitable<qz::Result<std::shared_ptr<qz::p2p::Connection>>> {
          co_return co_await ep->dial("127.0.0.1", port, key);
        });
    if (!conn.ok()) std::abort();
    return *conn;
  }
  // A stream of `conn` authenticated with the token; its descriptor, blocking.
  int stream(const std::shared_ptr<qz::p2p::Connection>& conn, const std::string& token) {
    auto s = qz::rt::block_on(runtime, [conn]() -> qz::rt::awaitable<qz::Result<qz::sys::UnixStream>> {
      co_return co_await conn->open_stream();
    });
    if (!s.ok()) std::abort();
    const int fd = s->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    qz::bench::LineClient client(fd);
    if (client.call("{\"id\":0,\"method\":\"auth\",\"params\":{\"token\":\"" + token + "\"}}\n", 0)
            .find("\"ok\":true") == std::string_view::npos)
      std::abort();
    return fd;
  }
};

}  // namespace qz::bench
