// `hello` round trips on the socket of the daemon program itself (`qz serve` over an empty data dir, its
// own process with its own runtime, as clients meet it), one after another on one connection, against the
// floor: `line_echo` (floors/line_echo.cpp), a program of its own linked with nothing of ours, one thread
// that accepts, reads, finds each line feed with memchr and sends the line back. The echo is the fair floor
// for `hello`, whose answer the daemon holds ready: it is the least a server answering one line with another
// must do. Both are read by the same client (line_client.hpp: to the line feed, the id checked); the
// daemon's first answer is checked in full. Each server is started once, and every run warms it up with the
// same number of untimed calls first.
//
// "busy:1" runs the same with a spinning process pinned to the last core this benchmark may use: on two
// cores, the other core is busy, and a server that wakes a second thread per request pays for it.
//
// p50 and p99 are reported; the goal is a p50 of at least 0.6 of the echo's and a p99 within twice its.
// Beside them, what each server process spent per call over the timed run (proc_stats.hpp): CPU time,
// context switches and the threads woken, figures a loaded machine hardly changes.
//
//   taskset -c 2,3 build-bench/bench/bench_serve_hello --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "proc_stats.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kWarmCalls = 2000;

using qz::bench::temp_dir;

pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A server program, started on first use and stopped when the benchmark ends; `args` makes its command
// line from a fresh folder of its own.
struct Server {
  fs::path dir;
  fs::path socket;
  pid_t pid = -1;
  int fd = -1;

  Server(const char* name, const char* socket_name, std::function<std::vector<std::string>(const fs::path&)> args)
      : dir(temp_dir(name)), socket(dir / socket_name) {
    pid = spawn_quiet(args(dir));
    for (int i = 0; i < 20000 && (fd = qz::bench::connect_unix(socket.c_str())) < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd < 0) std::abort();
  }
  ~Server() {
    ::close(fd);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Server& daemon() {
  static Server s("qz-bench-hello", "qz.sock", [](const fs::path& dir) -> std::vector<std::string> {
    return {QZ_BIN, "serve", "--data-dir", dir.string()};
  });
  static bool checked = [] {
    qz::bench::LineClient client(s.fd);
    if (client.call("{\"id\":0,\"method\":\"hello\"}\n", 0).rfind("{\"id\":0,\"result\":{\"protocol\":1,", 0) != 0)
      std::abort();
    return true;
  }();
  (void)checked;
  return s;
}

Server& echo() {
  static Server s("qz-bench-echo", "echo.sock", [](const fs::path& dir) -> std::vector<std::string> {
    return {QZ_LINE_ECHO, (dir / "echo.sock").string()};
  });
  return s;
}

// A process spinning on the last core of this benchmark's set while it lives.
class Spinner {
 public:
  Spinner() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) std::abort();
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) last = c;
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(last, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      for (;;) asm volatile("" ::: "memory");
    }
  }
  ~Spinner() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

void hellos(benchmark::State& state, Server& server) {
  std::optional<Spinner> spinner;
  if (state.range(0) != 0) spinner.emplace();
  {
    qz::bench::LineClient client(server.fd);
    for (int i = 1; i <= kWarmCalls; ++i) client.call("{\"id\":" + std::to_string(i) + ",\"method\":\"hello\"}\n", i);
  }
  const auto before = qz::bench::proc_sample(server.pid);
  qz::bench::timed_hellos(state, server.fd);
  qz::bench::report_per_call(state, before, qz::bench::proc_sample(server.pid), state.iterations());
}

void BM_Hello_ours(benchmark::State& state) { hellos(state, daemon()); }
void BM_Hello_floor(benchmark::State& state) { hellos(state, echo()); }

void settings(benchmark::internal::Benchmark* b) {
  b->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
}

}  // namespace

BENCHMARK(BM_Hello_ours)->Name("ServeHello/ours")->Apply(settings);
BENCHMARK(BM_Hello_floor)->Name("ServeHello/floor")->Apply(settings);

QZ_BENCH_RATIO_MAIN()
