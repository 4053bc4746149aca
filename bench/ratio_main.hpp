#pragma once
// A benchmark main that, after the normal console report, prints the ratio of each "peer" benchmark to
// the matching "ours" one: benchmarks named "Group/ours..." and "Group/peer..." with the same suffix. A
// side named "Group/floor..." is no peer doing the same work but a lower bound (the transport alone, the
// bare call): its ratio is printed marked "floor".
// Each side's figure is its median over the repetitions (--benchmark_repetitions, or a benchmark's own
// Repetitions), printed with its range; the ratio is that of the medians, with the range of the ratios of
// the repetitions taken in pairs (run them mixed with --benchmark_enable_random_interleaving=true, pinned
// with taskset). Where both sides report "p50_us" and "p99_us", their ratios are printed too, and a
// side's "kib_per_chat" is printed beside its figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <map>
#include <string>

namespace qz::bench {

// The name without the run settings Google Benchmark appends ("/iterations:3", "/repeats:5",
// "/min_time:0.5", "/threads:2", "/real_time", ...): ours and its peer may be run with different ones.
inline std::string without_run_settings(const std::string& name) {
  static const char* const kSettings[] = {"iterations:", "repeats:",  "min_time:",   "min_warmup_time:",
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

// The median of `v` (sorted in place); 0 when empty.
inline double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      auto& side = sides_[without_run_settings(r.benchmark_name())];
      side.times.push_back(r.GetAdjustedRealTime());
      side.unit = benchmark::GetTimeUnitString(r.time_unit);
      for (const char* c : {"p50_us", "p99_us", "kib_per_chat"})
        if (auto it = r.counters.find(c); it != r.counters.end()) side.counters[c].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nratios (peer or floor time / our time, medians over the repetitions; above 1 means we are faster):\n");
    for (auto& [name, ours] : sides_) {
      auto at = name.find("/ours");
      if (at == std::string::npos) continue;
      const std::string suffix = name.substr(at + 5);
      const std::string label = name.substr(0, at) + suffix;
      auto it = sides_.find(name.substr(0, at) + "/peer" + suffix);
      const char* kind = "peer";
      if (it == sides_.end()) {
        it = sides_.find(name.substr(0, at) + "/floor" + suffix);
        kind = "floor";
      }
      if (it == sides_.end() || ours.times.empty()) {
        std::printf("  %-44s (no peer run)\n", label.c_str());
        continue;
      }
      Side& other = it->second;
      std::printf("  %-44s %6.2fx %-5s %s; ours %s, %s %s%s\n", label.c_str(), ratio(other.times, ours.times), kind,
                  pair_range(other.times, ours.times).c_str(), spread(ours.times, ours.unit).c_str(), kind,
                  spread(other.times, other.unit).c_str(), memory(ours).c_str());
      for (const char* c : {"p50_us", "p99_us"}) {
        auto o = ours.counters.find(c);
        auto p = other.counters.find(c);
        if (o == ours.counters.end() || p == other.counters.end()) continue;
        std::printf("  %-44s %6.2fx %-5s %s; ours %s, %s %s\n", (label + " " + c).c_str(), ratio(p->second, o->second),
                    kind, pair_range(p->second, o->second).c_str(), spread(o->second, "us").c_str(), kind,
                    spread(p->second, "us").c_str());
      }
    }
  }

 private:
  struct Side {
    std::vector<double> times;  // in the order of the repetitions
    const char* unit = "";
    std::map<std::string, std::vector<double>> counters;
  };

  static double ratio(std::vector<double> other, std::vector<double> ours) {
    const double o = median(ours);
    return o > 0 ? median(other) / o : 0;
  }
  // "[low-high]" of the ratios of the repetitions paired in order.
  static std::string pair_range(const std::vector<double>& other, const std::vector<double>& ours) {
    double lo = 0, hi = 0;
    bool any = false;
    for (std::size_t i = 0; i < std::min(other.size(), ours.size()); ++i) {
      if (ours[i] <= 0) continue;
      const double r = other[i] / ours[i];
      lo = any ? std::min(lo, r) : r;
      hi = any ? std::max(hi, r) : r;
      any = true;
    }
    char out[64];
    std::snprintf(out, sizeof out, "[%.2f-%.2f]", lo, hi);
    return out;
  }
  // "median [min-max] unit".
  static std::string spread(std::vector<double> v, const char* unit) {
    const double m = median(v);
    char out[96];
    std::snprintf(out, sizeof out, "%.4g [%.4g-%.4g] %s", m, v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back(), unit);
    return out;
  }
  static std::string memory(Side& s) {
    auto it = s.counters.find("kib_per_chat");
    if (it == s.counters.end()) return "";
    char out[64];
    std::snprintf(out, sizeof out, "; %.1f KiB per chat", median(it->second));
    return out;
  }

  std::map<std::string, Side> sides_;
};

}  // namespace qz::bench

#define QZ_BENCH_RATIO_MAIN()                     \
  int main(int argc, char** argv) {               \
    benchmark::Initialize(&argc, argv);           \
    qz::bench::RatioReporter reporter;            \
    benchmark::RunSpecifiedBenchmarks(&reporter); \
    benchmark::Shutdown();                        \
    return 0;                                     \
  }
