// Calls to a linked machine's daemon over the cached peer connection: "hello" round trips one after the
// other through Connections::call (the cached, authenticated connection, the line client, its read loop and
// the answer matched by id), made by a task on the runtime as collaboration code makes them, against the
// same request line written and its answer read on a plain blocking socket to the same connection handler
// ("peer"), in the same run. Both reach an in-process connection handler over a Unix socket pair, served as a
// P2P stream is (authentication first), at the collaboration peer scope. An iteration is a batch of kBatch
// calls.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db/db.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/ndjson_stream.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/server/connection.hpp"
#include "engine_daemon.hpp"
#include "line_client.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace rt = qz::rt;
namespace fs = std::filesystem;
namespace peers = qz::collab::peers;

namespace {

const std::string kToken = "bench-link-token-0123456789abcdef";
// The daemon's transport token; the bench presents the link's.
const std::string kTransportToken = "bench-transport-token-fedcba9876543210";

struct Daemon : qz::bench::EngineDaemon {
  Daemon() { engine->peers()->set_links({{"m-bench", kToken}}); }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

class SocketPairEndpoint final : public peers::Endpoint {
 public:
  rt::awaitable<qz::Result<peers::Opened>> open(peers::DialTarget) override {
    int fd = daemon().connect(kTransportToken);
    auto ex = daemon().runtime.executor();
    qz::sys::UnixStream s(ex, boost::asio::local::stream_protocol(), fd);
    auto [r, w] = qz::sys::split(std::move(s));
    co_return peers::Opened{nullptr, peers::start_ndjson(ex, std::move(r), std::move(w))};
  }
};

std::shared_ptr<peers::Connections> connections() {
  peers::PeerLink link{"m-bench", "Bench", kToken, peers::DialTarget{"bench", {}}, ""};
  return std::make_shared<peers::Connections>(
      [link](std::string_view m) -> std::optional<peers::PeerLink> {
        if (m != link.machine) return std::nullopt;
        return link;
      },
      std::make_shared<SocketPairEndpoint>(), "0.1.1");
}

constexpr int kBatch = 64;

rt::awaitable<bool> hellos(std::shared_ptr<peers::Connections> c, int n) {
  for (int i = 0; i < n; ++i) {
    auto op = c->call("m-bench", "hello", qz::json::Value::object());
    auto r = co_await std::move(op);
    if (!r.ok()) co_return false;
  }
  co_return true;
}

void BM_Hello_ours(benchmark::State& state) {
  auto c = connections();
  if (!rt::block_on(daemon().runtime, hellos(c, 1))) std::abort();  // dials once
  for (auto _ : state)
    if (!rt::block_on(daemon().runtime, hellos(c, kBatch))) std::abort();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Hello_peer(benchmark::State& state) {
  int fd = daemon().connect(kTransportToken);
  // The client every line benchmark shares: to the line feed, the id checked.
  qz::bench::LineClient client(fd);
  if (client.call("{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"" + kToken + "\"}}\n", 1)
          .find("\"ok\":true") == std::string_view::npos)
    std::abort();
  const std::string line = qz::collab::peers::request_line(3, "hello", qz::json::Value::object());
  if (client.call(line, 3).find("\"result\"") == std::string_view::npos) std::abort();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) client.call(line, 3);
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_Hello_ours)->Name("PeerHello/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hello_peer)->Name("PeerHello/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN()
