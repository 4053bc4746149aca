#pragma once
// A benchmark main that, after the normal console report, prints the ratio of each "peer" benchmark to
// the matching "ours" one: benchmarks named "Group/ours..." and "Group/peer..." with the same suffix.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace qz::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (peer time / our time; above 1 means we are faster):\n");
    for (const auto& [name, ours] : times_) {
      auto at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string peer = name.substr(0, at) + "/peer" + name.substr(at + 5);
      auto it = times_.find(peer);
      if (it == times_.end() || ours <= 0) continue;
      std::printf("  %-60s %6.2fx\n", name.substr(0, at).c_str(), it->second / ours);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qz::bench

#define QZ_BENCH_RATIO_MAIN()                                  \
  int main(int argc, char** argv) {                            \
    benchmark::Initialize(&argc, argv);                        \
    qz::bench::RatioReporter reporter;                         \
    benchmark::RunSpecifiedBenchmarks(&reporter);              \
    benchmark::Shutdown();                                     \
    return 0;                                                  \
  }
