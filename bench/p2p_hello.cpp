// `qz serve --p2p` (the daemon program itself, its own process) reached over a direct QUIC path on
// loopback, against the same daemon's local socket: `hello` round trips one after another on one
// authenticated stream, and on one connection of the local socket. The local socket is the floor: the same
// request to the same server without the QUIC stack (TLS 1.3 record protection, packets, acknowledgements).
// Both sides read and write the QUIC stream in place: the daemon, and this process's dialling endpoint,
// whose minimal client (StreamLineClient, p2p_daemon.hpp) runs on the endpoint's strand. It does what the
// local socket's client (LineClient, line_client.hpp) does over a descriptor: the same requests, read to
// the line feed, the id checked. The goal is a p50 within three times the local socket's.
//
// And what an idle P2P connection costs the daemon: 200 connections that each authenticated one stream and
// had a `hello` answered, then wait; the daemon's resident memory (VmRSS) with them open, less before, per
// connection ("kib_per_idle_p2p_conn"), beside the same for connections of the local socket
// ("kib_per_idle_local_conn", measured first, in a fresh daemon for each repetition).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "p2p_daemon.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace {

using qz::bench::Daemon;
using qz::bench::daemon_process;
using qz::bench::Dialler;

// Checks the daemon's first answer in full, then times the round trips.
void hellos(benchmark::State& state, int fd) {
  if (qz::bench::LineClient(fd)
          .call("{\"id\":0,\"method\":\"hello\"}\n", 0)
          .rfind("{\"id\":0,\"result\":{\"protocol\":1,", 0) != 0)
    std::abort();
  qz::bench::timed_hellos(state, fd);
}

void BM_Hello_quic(benchmark::State& state) {
  auto& d = daemon_process();
  Dialler dialler;
  auto conn = dialler.connect(d);
  auto client = dialler.stream_client(conn, d.token);
  // The same requests and checks as over a descriptor, on the strand that serves this side's stream.
  dialler.on_strand_of(client, [&state, client]() -> qz::rt::awaitable<void> {
    auto first = client->call("{\"id\":0,\"method\":\"hello\"}\n", 0);
    const std::string_view hello = co_await std::move(first);
    if (hello.rfind("{\"id\":0,\"result\":{\"protocol\":1,", 0) != 0) std::abort();
    qz::bench::Latencies latencies;
    std::uint64_t id = 0;
    for (auto _ : state) {
      ++id;
      std::string request = "{\"id\":" + std::to_string(id) + ",\"method\":\"hello\"}\n";
      const auto t0 = std::chrono::steady_clock::now();
      auto call = client->call(std::move(request), id);
      co_await std::move(call);
      latencies.add(std::chrono::steady_clock::now() - t0);
    }
    latencies.report(state);
  });
  client.reset();
  conn->close(0, "");
}

void BM_Hello_local(benchmark::State& state) {
  auto& d = daemon_process();
  const int fd = qz::testing::connect_unix(d.socket());
  if (fd < 0) std::abort();
  // The owner-only socket is trusted: no `auth` first.
  hellos(state, fd);
  ::close(fd);
}

double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  std::abort();
}

// The lowest reading over a second: the allocator hands freed pages back in the background.
double quiet_rss_kib(pid_t pid) {
  double low = rss_kib(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    low = std::min(low, rss_kib(pid));
  }
  return low;
}

void BM_Idle(benchmark::State& state) {
  constexpr int kConnections = 200;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // A daemon of its own for each repetition: one that served connections before would reuse their memory.
  Daemon d;
  Dialler dialler;
  double p2p = 0, local = 0;
  for (auto _ : state) {
    // The local socket's connections first: what the P2P ones free afterwards would hide theirs.
    std::vector<int> fds;
    const double before = quiet_rss_kib(d.pid());
    for (int i = 0; i < kConnections; ++i) {
      const int fd = qz::testing::connect_unix(d.socket());
      qz::bench::LineClient(fd).call("{\"id\":1,\"method\":\"hello\"}\n", 1);
      fds.push_back(fd);
    }
    const double with_local = quiet_rss_kib(d.pid());
    for (int fd : fds) ::close(fd);
    fds.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double between = quiet_rss_kib(d.pid());
    std::vector<std::shared_ptr<qz::p2p::Connection>> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(dialler.connect(d));
      fds.push_back(dialler.stream(conns.back(), d.token));
      qz::bench::LineClient(fds.back()).call("{\"id\":1,\"method\":\"hello\"}\n", 1);
    }
    const double with_p2p = quiet_rss_kib(d.pid());
    for (int fd : fds) ::close(fd);
    for (auto& c : conns) c->close(0, "");
    local = (with_local - before) / kConnections;
    p2p = (with_p2p - between) / kConnections;
  }
  state.counters["kib_per_idle_p2p_conn"] = p2p;
  state.counters["kib_per_idle_local_conn"] = local;
  state.counters["daemon_mib"] = rss_kib(d.pid()) / 1024;
}

}  // namespace

BENCHMARK(BM_Hello_quic)->Name("P2pHello/ours")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Hello_local)->Name("P2pHello/floor")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Idle)
    ->Name("P2pIdleConnections200")
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
