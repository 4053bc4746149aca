// Reading one 16 MiB frame whose method reads no params (`hello` with an array of small numbers): ours
// checks the params and builds none of them; the peer is the whole read every small frame gets, which
// builds their tree. The figure beside time is the memory the read adds at its peak, measured in a child.

#include <benchmark/benchmark.h>

#include <string>

#include "common/peak_memory.hpp"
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

// The peak memory one read adds, in KiB.
double added_peak_kib(bool whole) {
  return static_cast<double>(qz::testing::added_peak_kib([whole] {
    benchmark::DoNotOptimize(read(whole));
    return true;
  }));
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
