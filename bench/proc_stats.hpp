#pragma once
// What a server process spent over a timed run, read from /proc before and after it: CPU time and context
// switches summed over its threads, and how many threads took part. Unlike wall-clock figures these hardly
// depend on what else the machine runs, so they show a change's effect on a busy machine too.
//
//   auto before = qz::bench::proc_sample(pid);
//   ... the timed calls ...
//   qz::bench::report_per_call(state, before, qz::bench::proc_sample(pid), calls);
//
// Counters: "cpu_us_per_call", "switches_per_call" (voluntary and forced) and "threads_woken" (threads that
// were switched at least once per ten calls: the threads a call wakes).

#include <dirent.h>
#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace qz::bench {

struct ThreadSample {
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};

// Per thread id.
using ProcSample = std::map<int, ThreadSample>;

inline ProcSample proc_sample(pid_t pid) {
  ProcSample out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = base + "/" + e->d_name;
    ThreadSample t;
    std::ifstream(dir + "/schedstat") >> t.cpu_ns;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    out[std::atoi(e->d_name)] = t;
  }
  ::closedir(d);
  return out;
}

inline void report_per_call(benchmark::State& state, const ProcSample& before, const ProcSample& after,
                            std::uint64_t calls) {
  if (calls == 0) return;
  std::uint64_t cpu = 0, switches = 0, woken = 0;
  for (const auto& [tid, t] : after) {
    ThreadSample b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    cpu += t.cpu_ns - b.cpu_ns;
    const std::uint64_t s = t.switches - b.switches;
    switches += s;
    if (s * 10 >= calls) ++woken;
  }
  state.counters["cpu_us_per_call"] = static_cast<double>(cpu) / 1000.0 / static_cast<double>(calls);
  state.counters["switches_per_call"] = static_cast<double>(switches) / static_cast<double>(calls);
  state.counters["threads_woken"] = static_cast<double>(woken);
}

}  // namespace qz::bench
