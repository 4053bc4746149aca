// The client connection: one request's round trip through the connection handler (frame, request task,
// router, reply queue, writer) against a plain Unix-socket echo server written here as the floor; and 1000
// connections each making requests at once, against the same echo over 1000 connections.
//
// "ours" is the daemon's connection handler, "peer" the echo; the ratio report follows the table.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/server/connection.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace rt = qz::rt;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequest = "{\"id\":1,\"method\":\"hello\"}\n";

struct Daemon {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
  fs::path dir;
  std::shared_ptr<qz::engine::Engine> engine;

  Daemon() {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    auto db = qz::core::db::Db::open(dir / "qz.sqlite3");
    engine = *qz::engine::Engine::create(runtime.executor(), dir, *db);
  }
  ~Daemon() {
    runtime.shutdown();
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A served connection; the caller gets the client's end.
  int connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    qz::sys::UnixStream s(runtime.executor(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = qz::sys::split(std::move(s));
    rt::spawn(runtime.executor(),
              qz::server::handle_connection("bench", std::move(r), std::move(w), engine, nullptr, {}));
    return fds[0];
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// Echoes every byte back on one thread per connection (the round-trip floor) or on one epoll thread for
// many connections.
class Echo {
 public:
  ~Echo() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : server_fds_) ::close(fd);
  }

  int connect_threaded() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_fds_.push_back(fds[1]);
    threads_.emplace_back([fd = fds[1]] {
      char buf[8192];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    });
    return fds[0];
  }

  // `n` connections echoed by one epoll loop; returns the clients' ends.
  std::vector<int> connect_many(int n) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      server_fds_.push_back(fds[1]);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fds[1];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], &ev);
      clients.push_back(fds[0]);
    }
    threads_.emplace_back([this, ep] {
      epoll_event evs[256];
      char buf[8192];
      while (!stop_) {
        int k = ::epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < k; ++i) {
          ssize_t got = ::recv(evs[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) ::send(evs[i].data.fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        }
      }
      ::close(ep);
    });
    return clients;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<int> server_fds_;
};

// Sends one request and reads until its line feed.
void round_trip(int fd, std::string& buf) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) std::abort();
  buf.clear();
  char tmp[4096];
  while (buf.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::abort();
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void BM_RoundTrip_ours(benchmark::State& state) {
  int fd = daemon().connect();
  std::string buf;
  for (auto _ : state) round_trip(fd, buf);
  ::close(fd);
}

void BM_RoundTrip_peer(benchmark::State& state) {
  Echo echo;
  int fd = echo.connect_threaded();
  std::string buf;
  for (auto _ : state) round_trip(fd, buf);
  ::close(fd);
}

// Every connection keeps one request in flight until it has made `per_conn`; reports requests per second
// and the 99th percentile of the round trips.
void drive(benchmark::State& state, const std::vector<int>& fds, int per_conn) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> latencies;
  std::vector<std::chrono::steady_clock::time_point> sent(fds.size());
  std::vector<int> left(fds.size());
  std::vector<std::string> partial(fds.size());
  std::size_t requests = 0;
  for (auto _ : state) {
    latencies.clear();
    std::size_t open = fds.size();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      left[i] = per_conn;
      partial[i].clear();
      sent[i] = std::chrono::steady_clock::now();
      ::send(fds[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    }
    epoll_event evs[512];
    char tmp[4096];
    while (open > 0) {
      int k = ::epoll_wait(ep, evs, 512, 5000);
      if (k <= 0) std::abort();
      for (int e = 0; e < k; ++e) {
        std::size_t i = evs[e].data.u64;
        ssize_t n = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
        if (n <= 0) continue;
        partial[i].append(tmp, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial[i].find('\n')) != std::string::npos) {
          partial[i].erase(0, nl + 1);
          auto now = std::chrono::steady_clock::now();
          latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
          ++requests;
          if (--left[i] == 0) {
            --open;
          } else {
            sent[i] = now;
            ::send(fds[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
          }
        }
      }
    }
  }
  ::close(ep);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

constexpr int kConns = 1000, kPerConn = 20;

void BM_ThousandConnections_ours(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(daemon().connect());
  drive(state, fds, kPerConn);
  for (int fd : fds) ::close(fd);
}

void BM_ThousandConnections_peer(benchmark::State& state) {
  Echo echo;
  auto fds = echo.connect_many(kConns);
  drive(state, fds, kPerConn);
  for (int fd : fds) ::close(fd);
}

BENCHMARK(BM_RoundTrip_ours)->Name("RoundTrip/ours")->UseRealTime();
BENCHMARK(BM_RoundTrip_peer)->Name("RoundTrip/peer")->UseRealTime();
BENCHMARK(BM_ThousandConnections_ours)->Name("ThousandConnections/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandConnections_peer)->Name("ThousandConnections/peer")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QZ_BENCH_RATIO_MAIN()
