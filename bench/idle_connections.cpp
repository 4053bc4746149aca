// Idle client connections of `qz serve`: 2000 connections on its socket that each had one `hello`
// answered and then wait, as clients that stay connected do. Reported from the daemon's resident memory
// (VmRSS), as counters of the one run:
//   kib_per_idle_conn   what one idle connection adds to the daemon (16 to 20 KiB from run to run: its
//                       tasks' frames, about 3.6 KiB of it, its strands, queue and state, and the
//                       allocator's pages around them; no read buffer is held while it waits);
//   mib_with_idle       the daemon's whole resident memory while they are open;
//   mib_held_after      what stays above the daemon's memory before they came, once they have all closed
//                       and the allocator has handed back what it could (it does so in the background over
//                       its ten-second decay time);
//   mib_held_after_again  the same after a second round of 2000.
// What stays (about half of what the connections took) is the allocator's: pages of its small-object
// slabs that a few live objects keep, and with huge pages (the daemon's allocator asks for them) pages
// the kernel gathers back into huge ones. The next connections reuse it, so a second round holds no more
// than the first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/serve_process.hpp"

extern char** environ;

namespace ic {

namespace fs = std::filesystem;

constexpr int kConnections = 2000;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The process's resident memory in KiB.
double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  std::abort();
}

// A connection that had its `hello` answered; -1 while nobody accepts at `path`.
int hello(const fs::path& path) {
  const int fd = qz::testing::connect_unix(path);
  if (fd < 0) return -1;
  const std::string request = "{\"id\":1,\"method\":\"hello\"}\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  std::string got;
  char buf[4096];
  while (got.empty() || got.back() != '\n') {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.find("\"result\"") == std::string::npos) std::abort();
  return fd;
}

// The resident memory once the allocator has had its decay time to hand freed pages back: the lowest
// reading over the three seconds after it.
double settled_rss_kib(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(12));
  double low = rss_kib(pid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    low = std::min(low, rss_kib(pid));
  }
  return low;
}

void idle(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "qz-bench-idle-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path root = tmpl;
  const fs::path socket = root / "qz.sock";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const pid_t pid = spawn({QZ_BIN, "serve", "--data-dir", root.string()});
  int first = -1;
  while ((first = hello(socket)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::close(first);
  double before = 0, open = 0, after = 0, again = 0;
  auto round = [&] {
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(hello(socket));
    const double with_idle = rss_kib(pid);
    for (int fd : fds) ::close(fd);
    return with_idle;
  };
  for (auto _ : state) {
    before = settled_rss_kib(pid);
    open = round();
    after = settled_rss_kib(pid);
    round();
    again = settled_rss_kib(pid);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  state.counters["kib_per_idle_conn"] = (open - before) / kConnections;
  state.counters["mib_with_idle"] = open / 1024;
  state.counters["mib_held_after"] = (after - before) / 1024;
  state.counters["mib_held_after_again"] = (again - before) / 1024;
}

BENCHMARK(idle)->Name("IdleConnections2000")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ic

BENCHMARK_MAIN();
