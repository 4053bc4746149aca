// A terminal's output as a client meets it: `pty.open` on the socket of the daemon program itself (`qz serve`
// over an empty data dir, its own process), a shell printing 200 MiB (one long run of "x", so the
// terminal's line-feed translation does not change the count), and the client reading frames until the exit
// frame. Against the floor, floors/pty_stream.cpp: a program of its own, linked with nothing of ours, that
// serves the same request with forkpty() and one blocking read-and-send loop (each read one frame, then the
// exit frame): the least a server of terminal output to a client must do.
//
// Both sides run the same shell (bash, no profile, no rc file) on a 200x50 terminal, are typed the same
// line ("stty -echo; <command>; exit") and are read by the same minimal client below (frames counted, output
// bytes added up); each timed run is one connection from connect to the exit frame, the server already
// running. Ours adds the request's parsing, the upgrade and the daemon's threads; the goal is a ratio of at
// least 0.9. Five repetitions of each side; run them pinned and mixed:
//   taskset -c 2,3 build/bench/bench_pty_stream --benchmark_enable_random_interleaving=true
// The report gives each side's median and range (min, max), then the ratio of the medians with the range of
// the ratios of the repetitions taken in pairs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBytes = 200u << 20;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x";

using qz::bench::temp_dir;

int connect_to(const fs::path& path) { return qz::bench::connect_unix(path.c_str()); }

// The shell both sides run, and the program that runs it as a server: started once per benchmark, the
// socket waited for, killed at the end.
struct Server {
  fs::path dir = temp_dir("qz-bench-pty");
  fs::path shell = dir / "shell.sh";
  pid_t pid = -1;

  Server() {
    std::ofstream(shell) << "#!/bin/sh\nexec /bin/bash --noprofile --norc\n";
    fs::permissions(shell, fs::perms::owner_all);
  }
  void start(std::vector<std::string> args, const fs::path& socket) {
    std::vector<std::string> env_s{"SHELL=" + shell.string()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "SHELL=", 6) != 0) env_s.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int fd;
    while ((fd = connect_to(socket)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);  // the floor serves one connection at a time: this one must not hold it
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string frame(std::uint8_t kind, const std::string& payload) {
  std::string f(1, static_cast<char>(kind));
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + payload;
}

// The client of both sides: the request and the typed line in one send, then frames read into one reused
// buffer until the exit frame. Output bytes read.
std::size_t stream_once(const fs::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0) std::abort();
  std::string req = R"({"id":1,"method":"pty.open","params":{"cols":200,"rows":50}})"
                    "\n";
  req += frame(0, "stty -echo; " + kCommand + "; exit\n");
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
  std::vector<unsigned char> buf(1 << 17);
  std::size_t have = 0, out = 0;
  bool reply = false, done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    if (!reply) {
      const void* nl = std::memchr(buf.data(), '\n', have);
      if (!nl) continue;
      reply = true;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1;
    }
    while (have - at >= 5) {
      const unsigned char* p = buf.data() + at;
      const std::size_t len = (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) | (std::size_t(p[3]) << 8) | p[4];
      if (have - at < 5 + len) break;
      if (p[0] == 2) {
        done = true;
        break;
      }
      if (p[0] == 0) out += len;
      at += 5 + len;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  ::close(fd);
  return out;
}

void timed(benchmark::State& state, const fs::path& socket) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = stream_once(socket);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (bytes < kBytes) state.SkipWithError("short output");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

Server& daemon() {
  static Server s;
  static bool started = [] {
    const fs::path data = s.dir / "data";
    s.start({QZ_BIN, "serve", "--data-dir", data.string()}, data / "qz.sock");
    return true;
  }();
  (void)started;
  return s;
}

Server& floor_server() {
  static Server s;
  static bool started = [] {
    const fs::path socket = s.dir / "floor.sock";
    s.start({QZ_PTY_STREAM_FLOOR, socket.string(), s.shell.string()}, socket);
    return true;
  }();
  (void)started;
  return s;
}

void BM_Stream_ours(benchmark::State& state) { timed(state, daemon().dir / "data" / "qz.sock"); }
void BM_Stream_floor(benchmark::State& state) { timed(state, floor_server().dir / "floor.sock"); }

void settings(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Stream_ours)->Name("PtyOpen200MiB/ours")->Apply(settings);
BENCHMARK(BM_Stream_floor)->Name("PtyOpen200MiB/floor")->Apply(settings);

QZ_BENCH_RATIO_MAIN()
