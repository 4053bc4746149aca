// Harness detection on the socket of the daemon program itself (`qz serve` over an empty data dir).
//
// HarnessStatusCached: `harness.status` answered from the kept 60-second list, on 64 connections at once:
// each round, every connection's client (a thread of its own) sends one request and reads its answer; each
// call's latency is kept. The floor is the daemon's own `hello` on the same 64 connections of the same
// daemon, the least any answer costs there. Goal: a p99 under 1 ms and within three times hello's.
//
// HarnessDetect: one cold detection of every harness (`harness.status` with `fresh`) against the peer that
// does the same work by hand: the same detection scripts run one after another in one login shell
// (`sh -lc`), read to the end. Goal: within twice the peer's time.
//
// Both sides use the same client (line_client.hpp); the answers are checked once before the timed loops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/agents/def.hpp"
#include "daemon/harness/status/script.hpp"
#include "line_client.hpp"
#include "ratio_main.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kClients = 64;

int connect_to(const fs::path& path) { return qz::bench::connect_unix(path.c_str()); }

pid_t spawn_quiet(const char* const argv[]) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One daemon and its 64 connections, shared by both sides of the cached benchmark (and kept for the cold
// one): started at first use, ended when the program exits.
class Daemon {
 public:
  static Daemon& get() {
    static Daemon d;
    return d;
  }
  ~Daemon() {
    for (int fd : fds) ::close(fd);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<int> fds;
  std::vector<std::unique_ptr<qz::bench::LineClient>> clients;

 private:
  Daemon() {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-harness-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    const char* argv[] = {QZ_BIN, "serve", "--data-dir", dir_.c_str(), nullptr};
    pid_ = spawn_quiet(argv);
    for (int i = 0; i < kClients; ++i) {
      int fd = -1;
      while ((fd = connect_to(dir_ / "qz.sock")) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fds.push_back(fd);
      clients.push_back(std::make_unique<qz::bench::LineClient>(fd));
    }
    // The first detection fills the kept list; every answer names every listed harness.
    const std::string first(clients[0]->call("{\"id\":0,\"method\":\"harness.status\"}\n", 0));
    if (first.rfind("{\"id\":0,\"result\":{\"harnesses\":[", 0) != 0) std::abort();
    for (const auto* row : qz::adapters::agents::table())
      if (row->listed && first.find("\"" + std::string(row->id) + "\"") == std::string::npos) std::abort();
    if (clients[1]->call("{\"id\":0,\"method\":\"hello\"}\n", 0).rfind("{\"id\":0,\"result\":", 0) != 0) std::abort();
  }

  fs::path dir_;
  pid_t pid_ = 0;
};

// Rounds of one call on each of the 64 connections at once, each call timed on its own thread.
void rounds(benchmark::State& state, const char* method) {
  Daemon& d = Daemon::get();
  std::barrier start(kClients + 1), done(kClients + 1);
  std::vector<qz::bench::Latencies> latencies(kClients);
  bool stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::uint64_t id = 0;
      std::string request;
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        ++id;
        request = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n";
        latencies[i].time([&] { d.clients[i]->call(request, id); });
        done.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  qz::bench::Latencies all;
  for (auto& l : latencies) all.merge(l);
  all.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients);
}

void BM_Cached_ours(benchmark::State& state) { rounds(state, "harness.status"); }
void BM_Cached_floor(benchmark::State& state) { rounds(state, "hello"); }

void BM_Detect_ours(benchmark::State& state) {
  Daemon& d = Daemon::get();
  std::uint64_t id = 0;
  std::string request;
  for (auto _ : state) {
    ++id;
    request = "{\"id\":" + std::to_string(id) + ",\"method\":\"harness.status\",\"params\":{\"fresh\":true}}\n";
    d.clients[0]->call(request, id);
  }
}

// The detection scripts of every listed harness, one after another, in one login shell.
void BM_Detect_peer(benchmark::State& state) {
  std::string script;
  for (const auto* row : qz::adapters::agents::table())
    if (row->listed) script += qz::harness_status::detect_script(*row);
  const char* argv[] = {"/bin/sh", "-lc", script.c_str(), nullptr};
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    const std::size_t rows = qz::bench::split_lines(out[0], [](std::string_view) {});
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (rows == 0) std::abort();
  }
}

}  // namespace

BENCHMARK(BM_Cached_ours)
    ->Name("HarnessStatusCached/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK(BM_Cached_floor)
    ->Name("HarnessStatusCached/floor")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK(BM_Detect_ours)
    ->Name("HarnessDetect/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(BM_Detect_peer)
    ->Name("HarnessDetect/peer")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

QZ_BENCH_RATIO_MAIN()
