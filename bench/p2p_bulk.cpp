// One P2P stream carrying 256 MiB (what a large `session.events` page or a terminal's output puts on a
// stream), through `qz serve --p2p` (the daemon program itself, its own process): this process dials the
// daemon's QUIC endpoint on loopback, authenticates a stream with the token and turns it into a relay of a
// TCP port on 127.0.0.1 with `net.connect`; the port's server, a thread here, answers "go\n" with the bytes
// in 64 KiB writes and closes. The client reads them to the end in place, on the strand of this process's
// endpoint (as the floor's client reads its TLS connection with SSL_read): through the descriptor the
// endpoint can hand out instead, every byte would cross a local socket pair as well, a cost of this
// client's and none of the daemon's. The floor is TLS 1.3 over TCP with OpenSSL's own
// library (floors/tls_bulk.cpp, a program of its own linked with nothing of ours) doing the same: the
// client sends "go\n", its server answers with the bytes in 64 KiB writes and closes, the client reads to
// the end. Both timed from the "go" to the last byte, handshakes left out. Each side uses the cipher its own
// TLS stack picks: AES-128-GCM for ours (our endpoints offer it first), OpenSSL's default AES-256-GCM for
// the floor. The goal is at least half the floor's throughput.
// Printed with each side: the peak resident memory ("peak_kib": the daemon's for ours, the floor
// program's for the floor). The ratio printed is of the medians over the repetitions, with its range
// (ratio_main.hpp). Run both sides on the same two cores, alternated:
//   taskset -c 4,5 bench_p2p_bulk --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "p2p_daemon.hpp"
#include "ratio_main.hpp"

namespace {

constexpr std::uint64_t kBytes = 256ULL << 20;

double peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

// The TCP service the daemon relays to: one connection, "go\n" in, kBytes out.
struct Source {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread serving;

  Source() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
    serving = std::thread([this] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char go[3];
      if (fd < 0 || ::read(fd, go, sizeof go) != 3) std::abort();
      std::vector<char> chunk(64 * 1024, 'x');
      for (std::uint64_t sent = 0; sent < kBytes;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), kBytes - sent));
        if (n <= 0) std::abort();
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  ~Source() {
    serving.join();
    ::close(listener);
  }
};

void BM_Bulk_quic(benchmark::State& state) {
  auto& d = qz::bench::daemon_process();
  qz::bench::Dialler dialler;
  for (auto _ : state) {
    Source source;
    auto conn = dialler.connect(d);
    auto client = dialler.stream_client(conn, d.token);
    const std::string relay =
        "{\"id\":1,\"method\":\"net.connect\",\"params\":{\"port\":" + std::to_string(source.port) + "}}\n";
    double seconds = 0;
    dialler.on_strand_of(client, [client, relay, &seconds]() -> qz::rt::awaitable<void> {
      namespace asio = boost::asio;
      // Nothing comes after the answer until "go": the line client's buffer holds none of the relayed bytes.
      auto call = client->call(relay, 1);
      if ((co_await std::move(call)).find("\"ok\":true") == std::string_view::npos) std::abort();
      const auto t0 = std::chrono::steady_clock::now();
      boost::system::error_code ec;
      if (client->stream().write_now("go\n", ec) != 3 || ec) std::abort();
      std::vector<char> buf(64 * 1024);
      std::uint64_t got = 0;
      for (;;) {
        std::optional<std::size_t> n = client->stream().read_now(buf.data(), buf.size(), ec);
        if (!n) {
          auto op = client->stream().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          n = co_await std::move(op);
        }
        if (ec || *n == 0) break;
        got += *n;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (got != kBytes) std::abort();
    });
    state.SetIterationTime(seconds);
    client.reset();
    conn->close(0, "");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_kib"] = peak_kib(d.pid());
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
