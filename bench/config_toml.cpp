// Reading an agent's TOML configuration file against a plain scan of its lines for `key = value`: the
// reader checks and indexes every key, so its time must grow with the file like the scan's does.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "adapters/setup/toml.hpp"
#include "ratio_main.hpp"

namespace {

namespace toml = qz::adapters::setup::toml;

// One table of n keys, then a few tables of servers.
std::string make_file(std::int64_t n) {
  std::string s = "[projects]\n";
  for (std::int64_t i = 0; i < n; ++i) s += "key_" + std::to_string(i) + " = \"value " + std::to_string(i) + "\"\n";
  for (int i = 0; i < 8; ++i) s += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"c\"\nargs = [\"a\"]\n";
  return s;
}

void BM_TomlRead_ours(benchmark::State& state) {
  const std::string text = make_file(state.range(0));
  for (auto _ : state) {
    auto doc = toml::parse(text);
    if (!doc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_TomlRead_peer(benchmark::State& state) {
  const std::string text = make_file(state.range(0));
  for (auto _ : state) {
    std::vector<std::pair<std::string_view, std::string_view>> kvs;
    std::string_view t = text;
    for (std::size_t at = 0; at < t.size();) {
      std::size_t nl = t.find('\n', at);
      if (nl == std::string_view::npos) nl = t.size();
      std::string_view line = t.substr(at, nl - at);
      if (std::size_t eq = line.find('='); eq != std::string_view::npos)
        kvs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      at = nl + 1;
    }
    benchmark::DoNotOptimize(kvs.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_TomlRead_ours)->Name("TomlRead/ours")->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlRead_peer)->Name("TomlRead/peer")->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN();
