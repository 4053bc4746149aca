// Start-up through the daemon: `qz serve` over a data dir of 2000 chats (200 events each, boot summaries
// written by an earlier start), timed from the spawn to the answer of the first `hello` on its socket.
//
// The floor is one process doing the plain read: this program started again, reading with as many threads
// the files the daemon reads (the database, each chat's boot.json whole and its log from the summary's ring
// offset on), and exiting. Ratio: floor time / our time (the goal is at least 0.6).
//
// Each side also reports what one process cost, counted by the kernel and so not moved by other work on a
// shared machine: its minor page faults and its CPU time (the daemon's include its orderly stop).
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

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "daemon/server/serve_process.hpp"
#include "ratio_main.hpp"

extern char** environ;

namespace sb {

namespace fs = std::filesystem;
namespace pe = qz::protocol::events;
namespace pi = qz::protocol::items;

constexpr int kChats = 2000;
constexpr int kEvents = 200;

std::size_t threads() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

pe::EventPayload payload(int i) {
  switch (i % 4) {
    case 0: return pe::ItemCompleted{"u" + std::to_string(i), pi::UserMessage{{pi::TextBlock{"please look at the failing test"}}}};
    case 1: return pe::TurnStarted{"t" + std::to_string(i)};
    case 2:
      return pe::ItemCompleted{"m" + std::to_string(i),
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
  int processes = 0;
};

int wait_exit(pid_t pid, Spent* spent = nullptr) {
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (spent) {
    spent->minor_faults += ru.ru_minflt;
    spent->cpu_ms += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    ++spent->processes;
  }
  return status;
}

void report(benchmark::State& state, const Spent& spent) {
  if (spent.processes == 0) return;
  state.counters["minor_faults"] = static_cast<double>(spent.minor_faults) / spent.processes;
  state.counters["cpu_ms"] = spent.cpu_ms / spent.processes;
}

// One `hello` answered on the socket at `path`; false while nobody accepts there.
bool hello(const fs::path& path) {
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
  if (got.find("\"result\"") == std::string::npos) std::abort();
  return true;
}

struct DataDir {
  fs::path root;

  DataDir() {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-serve-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "proj");
    auto db = qz::core::db::Db::open(root / "qz.sqlite3");
    if (!db.ok()) std::abort();
    for (int c = 0; c < kChats; ++c) {
      qz::protocol::session::SessionMeta m;
      m.id = "s-" + std::to_string(c);
      m.host_id = "local";
      m.workspace_path = (root / "proj").string();
      m.harness = qz::protocol::ids::Harness::claude_code;
      m.title = "chat " + m.id;
      m.created_at_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(c);
      auto log = qz::core::eventlog::EventLog::open_inner(root / "sessions" / m.id);
      if (!log.ok()) std::abort();
      for (int i = 1; i <= kEvents; ++i) if (!(*log)->append(payload(i)).ok()) std::abort();
      m.last_seq = (*log)->last_seq();
      if (!(*db)->upsert_session(m).ok()) std::abort();
    }
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path socket() const { return root / "qz.sock"; }

  // `qz serve` up to its first answered `hello`; answers its pid.
  pid_t start() const {
    pid_t pid = spawn({QZ_BIN, "serve", "--data-dir", root.string()});
    while (!hello(socket())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return pid;
  }
  static void stop(pid_t pid, Spent* spent = nullptr) {
    ::kill(pid, SIGTERM);
    wait_exit(pid, spent);
  }
};

const DataDir& data_dir() {
  static DataDir d;
  static const bool warmed = [] {
    // The first start reads every log whole and writes the summaries the later ones start from.
    DataDir::stop(d.start());
    return true;
  }();
  (void)warmed;
  return d;
}

// The floor process's work: the files a start-up from summaries reads, read with plain reads.
int plain_read(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root / "sessions")) dirs.push_back(e.path());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total{0};
  auto read_from = [](const fs::path& p, off_t at, std::vector<char>& buf) -> std::uint64_t {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t n = 0;
    for (ssize_t r; (r = ::pread(fd, buf.data(), buf.size(), at)) > 0; at += r) n += static_cast<std::uint64_t>(r);
    ::close(fd);
    return n;
  };
  {
    std::vector<char> buf(1 << 16);
    total += read_from(root / "qz.sqlite3", 0, buf);
    total += read_from(root / "qz.sqlite3-wal", 0, buf);
  }
  {
    std::vector<std::jthread> readers;
    for (std::size_t t = 0; t < std::min(threads(), dirs.size()); ++t)
      readers.emplace_back([&] {
        std::vector<char> buf(1 << 16);
        std::uint64_t n = 0;
        for (std::size_t i; (i = next.fetch_add(1)) < dirs.size();) {
          auto summary = qz::engine::boot::read_summary(dirs[i], root / "proj");
          n += read_from(dirs[i] / "boot.json", 0, buf);
          n += read_from(dirs[i] / "events.jsonl", summary ? static_cast<off_t>(summary->log.ring_offset) : 0, buf);
          if (int fd = ::open((dirs[i] / "raw.jsonl").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
        }
        total += n;
      });
  }
  return total.load() > 0 ? 0 : 1;
}

void ours(benchmark::State& state) {
  const auto& d = data_dir();
  Spent spent;
  for (auto _ : state) {
    pid_t pid = d.start();
    state.PauseTiming();
    DataDir::stop(pid, &spent);
    state.ResumeTiming();
  }
  report(state, spent);
}

void floor_read(benchmark::State& state) {
  const auto& d = data_dir();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  self[n] = 0;
  Spent spent;
  for (auto _ : state) {
    int status = wait_exit(spawn({self, "--plain-read", d.root.string()}), &spent);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the plain read failed");
  }
  report(state, spent);
}

BENCHMARK(ours)->Name("Serve2000/ours")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(floor_read)->Name("Serve2000/floor")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace sb

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--plain-read") return sb::plain_read(argv[2]);
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
