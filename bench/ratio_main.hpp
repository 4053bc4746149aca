#pragma once
// A benchmark main that, after the normal console report, prints the ratio of each "peer" benchmark to
// the matching "ours" one: benchmarks named "Group/ours..." and "Group/peer..." with the same suffix. A
// side named "Group/floor..." is no peer doing the same work but a lower bound (the transport alone, the
// bare call): its ratio is printed marked "floor".
// With --benchmark_repetitions each side counts its best repetition (the one least disturbed by other
// work on the machine); --benchmark_enable_random_interleaving runs both sides' repetitions mixed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace qz::bench {

// The name without the run settings Google Benchmark appends ("/iterations:3", "/repeats:5",
// "/min_time:0.5", "/threads:2", "/real_time", ...): ours and its peer may be run with different ones.
inline std::string without_run_settings(const std::string& name) {
  static const char* const kSettings[] = {"iterations:", "repeats:", "min_time:", "min_warmup_time:",
                                          "threads:",    "real_time", "manual_time", "process_time"};
  std::string out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(pos, end - pos);
    bool setting = false;
    for (const char* s : kSettings) setting = setting || part.rfind(s, 0) == 0;
    if (!setting) out += (out.empty() && pos == 0 ? "" : "/") + part;
    pos = end + 1;
  }
  return out;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = times_.try_emplace(without_run_settings(r.benchmark_name()), t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (peer or floor time / our time; above 1 means we are faster):\n");
    for (const auto& [name, ours] : times_) {
      auto at = name.find("/ours");
      if (at == std::string::npos) continue;
      const std::string suffix = name.substr(at + 5);
      const std::string label = name.substr(0, at) + suffix;
      auto it = times_.find(name.substr(0, at) + "/peer" + suffix);
      const char* kind = "peer";
      if (it == times_.end()) {
        it = times_.find(name.substr(0, at) + "/floor" + suffix);
        kind = "floor";
      }
      if (it == times_.end() || ours <= 0)
        std::printf("  %-60s   (no peer run)\n", label.c_str());
      else
        std::printf("  %-60s %6.2fx %s\n", label.c_str(), it->second / ours, kind);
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
