// One P2P stream carrying 256 MiB (what a large `session.events` page or a terminal's output puts on a
// stream): two QUIC endpoints of ours on loopback UDP in this process, against TLS 1.3 over TCP with
// OpenSSL's own library (floors/tls_bulk.cpp, a program of its own linked with nothing of ours). Both
// sides do the same: the client sends "go\n", the server answers with the bytes in 64 KiB writes and ends
// its side, the client reads to the end with plain read calls (for QUIC on the descriptor the endpoint
// hands out for the stream, as the daemon's connection handler writes on its end). Timed from the "go" to
// the last byte, handshakes left out. The goal is at least half the floor's throughput.
// Printed with each side: its peak resident memory ("peak_kib": this whole process for ours, the floor
// program for the floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "daemon/p2p/quic.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace {

constexpr std::uint64_t kBytes = 256ULL << 20;

double peak_kib_of_self() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

int blocking(qz::sys::UnixStream s) {
  const int fd = s.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void BM_Bulk_quic(benchmark::State& state) {
  using namespace qz;
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
  p2p::EndpointOptions so;
  so.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{1});
  so.host = "127.0.0.1";
  auto server = p2p::Endpoint::bind(runtime.executor(), so);
  p2p::EndpointOptions co;
  co.key = p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{2});
  co.host = "127.0.0.1";
  co.accept_incoming = false;
  auto client = p2p::Endpoint::bind(runtime.executor(), co);
  if (!server.ok() || !client.ok()) std::abort();
  auto sep = *server;
  auto cep = *client;

  for (auto _ : state) {
    // The server's side: its stream's descriptor, written with plain blocking calls on a thread of its own.
    std::thread serving([&] {
      auto conn = rt::block_on(runtime, [sep]() -> rt::awaitable<std::optional<std::shared_ptr<p2p::Connection>>> {
        co_return co_await sep->accept();
      });
      if (!conn) std::abort();
      auto stream = rt::block_on(runtime, [c = *conn]() -> rt::awaitable<std::optional<sys::UnixStream>> {
        auto shaken = co_await c->handshake();
        if (!shaken.ok()) co_return std::nullopt;
        co_return co_await c->accept_stream();
      });
      if (!stream) std::abort();
      const int fd = blocking(std::move(*stream));
      char go[3];
      if (::read(fd, go, sizeof go) != 3) std::abort();
      std::vector<char> chunk(64 * 1024, 'x');
      for (std::uint64_t sent = 0; sent < kBytes;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), kBytes - sent));
        if (n <= 0) std::abort();
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
    auto conn = rt::block_on(runtime,
                             [cep, port = sep->port(),
                              key = so.key.public_key]() -> rt::awaitable<Result<std::shared_ptr<p2p::Connection>>> {
                               co_return co_await cep->dial("127.0.0.1", port, key);
                             });
    if (!conn.ok()) std::abort();
    auto stream = rt::block_on(
        runtime, [c = *conn]() -> rt::awaitable<Result<sys::UnixStream>> { co_return co_await c->open_stream(); });
    if (!stream.ok()) std::abort();
    const int fd = blocking(std::move(*stream));
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(fd, "go\n", 3) != 3) std::abort();
    std::vector<char> buf(64 * 1024);
    std::uint64_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    const auto t1 = std::chrono::steady_clock::now();
    serving.join();
    if (got != kBytes) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ::close(fd);
    (*conn)->close(0, "");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_kib"] = peak_kib_of_self();
  rt::block_on(runtime, [sep, cep]() -> rt::awaitable<void> {
    co_await cep->close();
    co_await sep->close();
  });
}

void BM_Bulk_tls(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    FILE* p = ::popen((std::string(QZ_TLS_BULK) + " " + std::to_string(kBytes)).c_str(), "r");
    long long ns = 0;
    long kib = 0;
    if (!p || std::fscanf(p, "%lld %ld", &ns, &kib) != 2 || ::pclose(p) != 0) std::abort();
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
    peak = static_cast<double>(kib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_kib"] = peak;
}

}  // namespace

BENCHMARK(BM_Bulk_quic)
    ->Name("P2pBulk256MiB/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_tls)
    ->Name("P2pBulk256MiB/floor")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
