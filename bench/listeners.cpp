// One listening-port scan over the user's whole process table with about 1000 processes running, against
// the floor of merely listing /proc.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sys/listeners.hpp"
#include "sys/process.hpp"

namespace {

// Process group of the spawned shell and its sleeps. It stays 0 when the spawn fails, which the
// kill at the end of main relies on.
int g_group = 0;
qz::sys::Reaper g_reaper;

// Starts one shell that puts `count` sleeps in the background, then polls every 10 ms until they
// show up, for 3000 rounds or about 30 s. Running out of rounds is not reported: the benchmarks
// then run with however many processes exist.
void start_processes(int count) {
  char script[128];
  // The closing `wait` keeps the shell alive as the group's leader while its sleeps run.
  std::snprintf(script, sizeof script, "i=0; while [ $i -lt %d ]; do sleep 1000 & i=$((i+1)); done; wait", count);
  auto s = qz::sys::spawn_in_new_session(g_reaper, "sh", {"-c", script}, {}, "/dev/null");
  if (!s) return;
  // The shell leads a new session, so its pid is also its group's id.
  g_group = static_cast<int>(s->pid);
  for (int i = 0; i < 3000; ++i) {
    auto members = qz::sys::list_pids(qz::sys::PidList::pgrp, g_group);
    // Strictly more than `count`, because the shell is a member too: 1000 sleeps make 1001.
    if (members && static_cast<int>(members->size()) > count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_ListProcFloor(benchmark::State& state) {
  for (auto _ : state) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}

void BM_PortScan(benchmark::State& state) {
  std::size_t pids = 0, listeners = 0;
  for (auto _ : state) {
    auto all = qz::sys::list_pids(qz::sys::PidList::uid, static_cast<std::int32_t>(::geteuid()));
    auto found = qz::sys::listeners_of(*all);
    for (const auto& l : found) benchmark::DoNotOptimize(qz::sys::proc_info(l.pid));
    // Overwritten on each pass, so the counters show the last scan's sizes, not an average.
    pids = all->size();
    listeners = found.size();
  }
  state.counters["processes"] = static_cast<double>(pids);
  state.counters["listeners"] = static_cast<double>(listeners);
}

void BM_ListUserPids(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qz::sys::list_pids(qz::sys::PidList::uid, static_cast<std::int32_t>(::geteuid())));
}

void BM_DescendantsOfTheBigGroup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::sys::descendants({g_group}));
}

BENCHMARK(BM_ListProcFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListUserPids)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescendantsOfTheBigGroup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  start_processes(1000);
  // One listener of our own, so the scan walks every process's descriptors.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A negative pid signals a whole group. The guard matters because kill(0) would hit this
  // program's own group and kill(-1) every process the user may signal.
  if (g_group > 1) ::kill(-g_group, SIGKILL);
  return 0;
}
