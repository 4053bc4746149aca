// Reading one 16 MiB frame: `hello` with an array of small numbers as params, which its method never
// reads; and `session.set_title` with the same array under a key its record does not declare. Ours builds
// the params only as far as the method's record reads them (none of `hello`'s, nothing of the undeclared
// key); the peer is the whole read every small frame gets, which builds their tree. The figure beside time
// is the memory the read adds at its peak, measured in a child.

#include <benchmark/benchmark.h>

#include <string>

#include "common/peak_memory.hpp"
#include "daemon/server/frame_request.hpp"
#include "ratio_main.hpp"

namespace bframe {

std::string frame_of(const std::string& head, const std::string& tail) {
  std::string l = head;
  while (l.size() < (std::size_t{16} << 20)) l += "0,";
  return l + "0" + tail;
}

const std::string& hello_frame() {
  static const std::string line = frame_of(R"({"id":1,"method":"hello","params":[)", "]}");
  return line;
}

const std::string& set_title_frame() {
  static const std::string line =
      frame_of(R"({"id":1,"method":"session.set_title","params":{"session_id":"s","title":"t","junk":[)", "]}}");
  return line;
}

qz::server::FrameRequest read(const std::string& frame, bool whole) {
  return whole ? qz::server::read_frame_request(frame, 1)
               : qz::server::read_frame_request_shaped(frame, 1, qz::server::params_shape_by_table);
}

// The peak memory one read adds, in KiB.
double added_peak_kib(const std::string& frame, bool whole) {
  return static_cast<double>(qz::testing::added_peak_kib([&frame, whole] {
    benchmark::DoNotOptimize(read(frame, whole));
    return true;
  }));
}

void run(benchmark::State& state, const std::string& frame, bool whole) {
  for (auto _ : state) benchmark::DoNotOptimize(read(frame, whole));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["peak_kib"] = added_peak_kib(frame, whole);
}

void ours(benchmark::State& state) { run(state, hello_frame(), false); }
BENCHMARK(ours)->Name("hello_16mib_frame/ours")->Unit(benchmark::kMillisecond);

void peer(benchmark::State& state) { run(state, hello_frame(), true); }
BENCHMARK(peer)->Name("hello_16mib_frame/peer")->Unit(benchmark::kMillisecond);

void ours_record(benchmark::State& state) { run(state, set_title_frame(), false); }
BENCHMARK(ours_record)->Name("set_title_16mib_frame/ours")->Unit(benchmark::kMillisecond);

void peer_record(benchmark::State& state) { run(state, set_title_frame(), true); }
BENCHMARK(peer_record)->Name("set_title_16mib_frame/peer")->Unit(benchmark::kMillisecond);

}  // namespace bframe

QZ_BENCH_RATIO_MAIN()
