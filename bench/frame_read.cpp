// Reading one 16 MiB frame whose method reads no params (`hello` with an array of small numbers): ours
// checks the params and builds none of them; the peer is the whole read every small frame gets, which
// builds their tree. The figure beside time is the memory the read adds at its peak, measured in a child.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/server/frame_request.hpp"
#include "ratio_main.hpp"

namespace bframe {

const std::string& frame() {
  static const std::string line = [] {
    std::string l = R"({"id":1,"method":"hello","params":[)";
    while (l.size() < (std::size_t{16} << 20)) l += "0,";
    return l + "0]}";
  }();
  return line;
}

qz::server::FrameRequest read(bool whole) {
  return whole ? qz::server::read_frame_request(frame(), 1)
               : qz::server::read_frame_request_unbuilt(frame(), 1, qz::server::params_read_by_table);
}

// The peak memory one read adds, in KiB, read in a child so this process's earlier peaks do not hide it.
double added_peak_kib(bool whole) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    benchmark::DoNotOptimize(read(whole));
    ::getrusage(RUSAGE_SELF, &after);
    const long added = after.ru_maxrss - before.ru_maxrss;
    (void)!::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  long added = -1;
  if (::read(fds[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(added);
}

void run(benchmark::State& state, bool whole) {
  frame();
  for (auto _ : state) benchmark::DoNotOptimize(read(whole));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
  state.counters["peak_kib"] = added_peak_kib(whole);
}

void ours(benchmark::State& state) { run(state, false); }
BENCHMARK(ours)->Name("hello_16mib_frame/ours")->Unit(benchmark::kMillisecond);

void peer(benchmark::State& state) { run(state, true); }
BENCHMARK(peer)->Name("hello_16mib_frame/peer")->Unit(benchmark::kMillisecond);

}  // namespace bframe

QZ_BENCH_RATIO_MAIN()
