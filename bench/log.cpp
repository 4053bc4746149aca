// Cost of a log call: filtered out (the common case on hot paths) and written, against an empty call.
#include "support/log.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace log = qz::log;

// The floor takes the same argument types as a log call; noinline keeps the call itself from being
// optimised away.
[[gnu::noinline]] void empty_call(std::string_view t, std::string_view m, std::initializer_list<log::Field> f) {
  benchmark::DoNotOptimize(t.data());
  benchmark::DoNotOptimize(m.data());
  benchmark::DoNotOptimize(f.begin());
}

void BM_EmptyCallFloor(benchmark::State& state) {
  std::string path = "/tmp/qz.sock";
  int n = 3;
  for (auto _ : state) empty_call("qz::server::conn", "read frame", {log::kv("path", path), log::kv("n", n)});
}
BENCHMARK(BM_EmptyCallFloor);

void BM_FilteredOut(benchmark::State& state) {
  // The message is debug on `qz::server::conn`, so the `qz::core=trace` part does not cover it and
  // plain `info` drops it.
  log::install_for_test("info,qz::core=trace", false, [](std::string_view) {});
  std::string path = "/tmp/qz.sock";
  int n = 3;
  // The field list is built before the call, so its cost counts even for a dropped message.
  for (auto _ : state) log::debug("qz::server::conn", "read frame", {log::kv("path", path), log::kv("n", n)});
}
BENCHMARK(BM_FilteredOut);

// The argument, 0 or 1, becomes the second parameter of the install call. The sink only touches
// the line's pointer, so no output I/O is timed.
void BM_Written(benchmark::State& state) {
  log::install_for_test("info", state.range(0) != 0,
                        [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  std::string path = "/tmp/qz.sock";
  int n = 3;
  for (auto _ : state) log::info("qz::server::conn", "read frame", {log::kv("path", path), log::kv("n", n)});
}
BENCHMARK(BM_Written)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
