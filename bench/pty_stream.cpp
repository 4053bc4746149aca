// A terminal's output end to end: `pty.open` over a real connection to the connection handler, a shell
// printing 200 MiB (one long run of "x", so the terminal's line-feed translation does not change the
// count), and the client reading frames until the exit frame; against the floor, a plain forkpty() and a
// read loop on the master side in this file, linking none of our code, running the same shell and command.
//
// Both sides start the same bash (no profile, no rc file) and pay for its start; ours adds the request,
// the frames and the hop through the daemon's threads and queues. The goal is a ratio of at least 0.5.
// Five repetitions each (--benchmark_enable_random_interleaving mixes the two sides); the report gives
// medians and ranges (min, max) of time and rate, then the ratio of the best runs.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine_daemon.hpp"
#include "ratio_main.hpp"

namespace bpty {

constexpr std::size_t kBytes = 200u << 20;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x";

std::string frame(std::uint8_t kind, const std::string& payload) {
  std::string f(1, static_cast<char>(kind));
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + payload;
}

// Output bytes read until the exit frame.
std::size_t read_terminal(int fd) {
  std::string buf;
  std::size_t out = 0;
  std::vector<char> tmp(1 << 16);
  bool reply = false;
  for (;;) {
    ssize_t n = ::read(fd, tmp.data(), tmp.size());
    if (n <= 0) return out;
    buf.append(tmp.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    if (!reply) {
      auto nl = buf.find('\n');
      if (nl == std::string::npos) continue;
      reply = true;
      at = nl + 1;
    }
    while (buf.size() - at >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
      const std::size_t len = (std::size_t(p[1]) << 24) | (p[2] << 16) | (p[3] << 8) | p[4];
      if (buf.size() - at < 5 + len) break;
      if (p[0] == 2) return out;
      if (p[0] == 0) out += len;
      at += 5 + len;
    }
    buf.erase(0, at);
  }
}

void stats(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

qz::bench::EngineDaemon& daemon() {
  static qz::bench::EngineDaemon d;
  static bool shell = [] {
    const auto script = d.dir / "shell.sh";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/bash --noprofile --norc\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("SHELL", script.c_str(), 1);
    return true;
  }();
  (void)shell;
  return d;
}

void BM_Stream_ours(benchmark::State& state) {
  auto& d = daemon();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fd = d.connect();
    std::string req = R"({"id":1,"method":"pty.open","params":{"cols":200,"rows":50}})" "\n";
    req += frame(0, "stty -echo; " + kCommand + "; exit\n");
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    bytes = read_terminal(fd);
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (bytes < kBytes) state.SkipWithError("short output");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Stream_floor(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int master = -1;
    winsize ws{50, 200, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", kCommand.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::vector<char> buf(16384);
    bytes = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    int status;
    ::waitpid(pid, &status, 0);
    ::close(master);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (bytes < kBytes) state.SkipWithError("short output");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_Stream_ours)->Name("pty_open_200MiB/ours")->Apply(stats);
BENCHMARK(BM_Stream_floor)->Name("pty_open_200MiB/floor")->Apply(stats);

}  // namespace bpty

QZ_BENCH_RATIO_MAIN()
