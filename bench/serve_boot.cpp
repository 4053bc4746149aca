// Start-up through the daemon: `qz serve` over a data dir of 2000 chats of 200 events or 20,000 chats of one
// event, timed from the spawn to the answer of the first `hello` on its socket, in two cases at each size:
//   ServeEmpty              over a data dir of no chats that it started on before: what every start pays,
//                           against the line echo (floors/line_echo.cpp) started to its first echoed line,
//                           the least any program that starts and answers on a socket costs;
//   Serve2000, Serve20000   with the boot summaries an earlier start wrote;
//   Serve2000NoSummaries, Serve20000NoSummaries
//                           with every summary removed first (as after a crash or an upgrade), so that each
//                           chat is folded from its whole log; the daemon writes the summaries back, and the
//                           row reports the share of chats that have one again after the stop.
//
// The other side is a small program of its own (floors/boot_read.cpp), linked with nothing of ours, only
// SQLite and simdjson, so that its start costs what a small program's start costs. Serve2000's floor is a
// plain C reader of the same rows and files: each table the start reads stepped once with a bare SELECT,
// then per chat its summary read whole (the ring offset found by a byte search), its log read from that
// offset and split into lines and its raw log opened, every core busy from the first row on: the least
// any start-up from summaries must read. Serve2000NoSummaries' peer parses every chat's whole log with
// simdjson on-demand, each value visited: the fair peer for reading those logs, as it is the fastest
// parser at hand and does no folding. Both read with as many threads as the process may run on, as the
// daemon's loaders do. Ratio: floor or peer time / our time; run it pinned to two cores:
//   taskset -c 2,3 build-bench/bench/bench_serve_boot
//
// Each side also reports what one process cost, counted by the kernel and so not moved by other work on a
// shared machine: its minor page faults and its CPU time (the daemon's include its orderly stop), and its
// memory beside every row: ours the daemon's resident memory at its first `hello` (rss_mib) and that above
// a daemon over an empty data dir, per chat (kib_per_chat); the floor's and the peer's their peak resident
// memory (rss_mib).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "daemon/server/serve_process.hpp"
#include "ratio_main.hpp"
#include "core/db/sessions.hpp"

extern char** environ;

namespace sb {

namespace fs = std::filesystem;
namespace pe = qz::protocol::events;
namespace pi = qz::protocol::items;

// Events a chat: the large data dir's chats hold one each, so that it stays some 100 MB.
constexpr int events_per_chat(int chats) { return chats > 2000 ? 1 : 200; }

pe::EventPayload payload(int i) {
  switch (i % 4) {
    case 0:
      return pe::ItemCompleted{"u" + std::to_string(i),
                               pi::UserMessage{{pi::TextBlock{"please look at the failing test"}}}};
    case 1: return pe::TurnStarted{"t" + std::to_string(i)};
    case 2:
      return pe::ItemCompleted{
          "m" + std::to_string(i),
          pi::AgentMessage{{pi::TextBlock{"I changed the parser so that a torn line is cut off."}}}};
    default: return pe::TurnCompleted{"t" + std::to_string(i - 2), std::nullopt};
  }
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The daemon's log stays out of the report.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What a child process cost, summed over the children waited for.
struct Spent {
  long minor_faults = 0;
  double cpu_ms = 0;
  double peak_rss_kib = 0;  // the largest of the children's
  int processes = 0;
};

int wait_exit(pid_t pid, Spent* spent = nullptr) {
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
  if (spent) {
    spent->minor_faults += ru.ru_minflt;
    spent->cpu_ms +=
        (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    spent->peak_rss_kib = std::max(spent->peak_rss_kib, static_cast<double>(ru.ru_maxrss));
    ++spent->processes;
  }
  return status;
}

// The process's resident memory in KiB.
double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

void report(benchmark::State& state, const Spent& spent) {
  if (spent.processes == 0) return;
  state.counters["minor_faults"] = static_cast<double>(spent.minor_faults) / spent.processes;
  state.counters["cpu_ms"] = spent.cpu_ms / spent.processes;
}

// One `hello` answered on the socket at `path` with a line holding `expect`; false while nobody accepts there.
bool hello(const fs::path& path, std::string_view expect = "\"result\"") {
  const int fd = qz::testing::connect_unix(path);
  if (fd < 0) return false;
  const std::string request = "{\"id\":1,\"method\":\"hello\"}\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  std::string got;
  char buf[4096];
  while (got.empty() || got.back() != '\n') {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.find(expect) == std::string::npos) std::abort();
  return true;
}

struct DataDir {
  fs::path root;
  int chats;

  explicit DataDir(int chats) : chats(chats) {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-serve-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "proj");
    auto db = qz::core::db::Db::open(root / "qz.sqlite3");
    if (!db.ok()) std::abort();
    for (int c = 0; c < chats; ++c) {
      qz::protocol::session::SessionMeta m;
      m.id = "s-" + std::to_string(c);
      m.host_id = "local";
      m.workspace_path = (root / "proj").string();
      m.harness = qz::protocol::ids::Harness::claude_code;
      m.title = "chat " + m.id;
      m.created_at_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(c);
      auto log = qz::core::eventlog::EventLog::open_inner(root / "sessions" / m.id);
      if (!log.ok()) std::abort();
      for (int i = 1; i <= events_per_chat(chats); ++i)
        if (!(*log)->append(payload(i)).ok()) std::abort();
      m.last_seq = (*log)->last_seq();
      if (!qz::core::db::SessionStore(*db).upsert_session(m).ok()) std::abort();
    }
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path socket() const { return root / "qz.sock"; }

  // `qz serve` up to its first answered `hello`; answers its pid.
  pid_t start() const { return start_in(root); }
  static pid_t start_in(const fs::path& dir) {
    // QZ_BENCH_SERVE names another build of the daemon to measure (an earlier one, say).
    const char* serve = std::getenv("QZ_BENCH_SERVE");
    pid_t pid = spawn({serve != nullptr ? serve : QZ_BIN, "serve", "--data-dir", dir.string()});
    while (!hello(dir / "qz.sock")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return pid;
  }

  // Removes every chat's boot summary.
  void drop_summaries() const {
    for (const auto& e : fs::directory_iterator(root / "sessions")) fs::remove(e.path() / "boot.json");
  }
  // The share of chats with a boot summary.
  double with_summaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root / "sessions")) n += fs::exists(e.path() / "boot.json") ? 1 : 0;
    return static_cast<double>(n) / chats;
  }
  static void stop(pid_t pid, Spent* spent = nullptr) {
    ::kill(pid, SIGTERM);
    wait_exit(pid, spent);
  }
};

template <int Chats>
const DataDir& data_dir() {
  static DataDir d(Chats);
  static const bool warmed = [] {
    // The first start reads every log whole and writes the summaries the later ones start from.
    DataDir::stop(d.start());
    return true;
  }();
  (void)warmed;
  return d;
}

// The resident memory of a daemon at its first `hello` over an empty data dir.
double empty_rss_kib() {
  static const double kib = [] {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-serve-empty-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const pid_t pid = DataDir::start_in(tmpl);
    const double rss = rss_kib(pid);
    DataDir::stop(pid);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return rss;
  }();
  return kib;
}

// Starts up to the first `hello`; with `fresh`, every summary removed before each start.
template <int Chats>
void run_ours(benchmark::State& state, bool fresh) {
  const auto& d = data_dir<Chats>();
  const double empty = empty_rss_kib();
  Spent spent;
  double rss = 0, written = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      d.drop_summaries();
      state.ResumeTiming();
    }
    pid_t pid = d.start();
    state.PauseTiming();
    rss = rss_kib(pid);
    DataDir::stop(pid, &spent);
    if (fresh) written = d.with_summaries();
    state.ResumeTiming();
  }
  report(state, spent);
  if (Chats > 0) state.counters["kib_per_chat"] = (rss - empty) / Chats;
  state.counters["rss_mib"] = rss / 1024;
  if (fresh) state.counters["summaries_after"] = written;
}

// The floor program in `mode` over the data dir, to its exit.
template <int Chats>
void run_reader(benchmark::State& state, const char* mode) {
  const auto& d = data_dir<Chats>();
  Spent spent;
  for (auto _ : state) {
    int status = wait_exit(spawn({QZ_BOOT_READ, mode, d.root.string()}), &spent);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the plain reader failed");
  }
  report(state, spent);
  state.counters["rss_mib"] = spent.peak_rss_kib / 1024;
}

// The line echo started over a fresh folder, to its first line echoed.
void floor_echo_start(benchmark::State& state) {
  Spent spent;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-serve-echo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path socket = fs::path(tmpl) / "echo.sock";
    state.ResumeTiming();
    const pid_t pid = spawn({QZ_LINE_ECHO, socket.string()});
    while (!hello(socket, "\"method\"")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    DataDir::stop(pid, &spent);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    state.ResumeTiming();
  }
  report(state, spent);
}

template <int Chats>
void ours(benchmark::State& state) {
  run_ours<Chats>(state, false);
}
template <int Chats>
void floor_read(benchmark::State& state) {
  run_reader<Chats>(state, "summaries");
}
template <int Chats>
void ours_no_summaries(benchmark::State& state) {
  run_ours<Chats>(state, true);
  // The next benchmark starts from summaries again.
  DataDir::stop(data_dir<Chats>().start());
}
template <int Chats>
void peer_parse_logs(benchmark::State& state) {
  run_reader<Chats>(state, "logs");
}

BENCHMARK(ours<0>)
    ->Name("ServeEmpty/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(floor_echo_start)
    ->Name("ServeEmpty/floor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ours<2000>)
    ->Name("Serve2000/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(floor_read<2000>)
    ->Name("Serve2000/floor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ours_no_summaries<2000>)
    ->Name("Serve2000NoSummaries/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(peer_parse_logs<2000>)
    ->Name("Serve2000NoSummaries/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ours<20000>)
    ->Name("Serve20000/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(floor_read<20000>)
    ->Name("Serve20000/floor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ours_no_summaries<20000>)
    ->Name("Serve20000NoSummaries/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(peer_parse_logs<20000>)
    ->Name("Serve20000NoSummaries/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace sb

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
