// Checkpoint snapshots of a 10k- and a 50k-file workspace, an unchanged re-snapshot and one with a single
// changed file, each against plain `git add -A && git commit` of the same tree into a bare repository.
// Goals: a first snapshot within 1.2x of plain git; an unchanged re-snapshot at least 5x faster than the
// first (printed at the end).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "adapters/checkpoint/checkpoints.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "sys/command.hpp"

namespace {

namespace fs = std::filesystem;
namespace cp = qz::adapters::checkpoint;

// Plain git gets the heap setting of the checkpoint runs too (see isolated_git): without it glibc's heap
// trimming, not git's work, would dominate its time on some machines.
int sh(const fs::path& dir, const std::string& script) {
  qz::sys::Command cmd{
      "bash",
      {"-c", script},
      dir,
      {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"MALLOC_TRIM_THRESHOLD_", "67108864"}}};
  auto r = qz::sys::run_command(cmd);
  return r.ok() ? r->exit_code : -1;
}

qz::rt::Runtime& runtime() {
  static qz::rt::Runtime rt{qz::rt::RuntimeOptions{.workers = 2}};
  return rt;
}

// A workspace of `files` small source-like files, 100 to a folder.
struct Tree {
  fs::path root, work;
  explicit Tree(int files) {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-XXXXXX").native();
    root = fs::canonical(::mkdtemp(tmpl.data()));
    work = root / "ws";
    for (int i = 0; i < files; ++i) {
      const fs::path dir = work / ("pkg" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + ".txt"))
          << "// file " << i << "\nint value_" << i << " = " << i * 7 << ";\n"
          << std::string(120, 'x') << "\n";
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path store() const { return root / "data" / "checkpoints.git"; }
  fs::path peer() const { return root / "peer.git"; }
};

Tree& tree(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[files];
  if (!t) t = std::make_unique<Tree>(files);
  return *t;
}

cp::Checkpoints open_fresh(const Tree& t) {
  auto opened = qz::rt::block_on(runtime(), cp::Checkpoints::open(t.store(), t.work));
  return opened.ok() ? *opened : cp::Checkpoints{};
}

bool snapshot(const cp::Checkpoints& c, const std::string& label) {
  return c.store && qz::rt::block_on(runtime(), c.snapshot(label)).ok();
}

// Automatic collection off, as in every checkpoint command: a collection detached into the background
// would run into the next iteration.
const std::string kPeerCommit =
    "git --git-dir=\"$P\" --work-tree=. -c gc.auto=0 add -A && "
    "git --git-dir=\"$P\" --work-tree=. -c gc.auto=0 -c user.name=b -c user.email=b@example.invalid commit -q "
    "--allow-empty -m m";

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void BM_First_ours(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_tree(t.root / "data");
    state.ResumeTiming();
    auto c = open_fresh(t);
    if (!snapshot(c, "t-" + std::to_string(n++))) state.SkipWithError("snapshot failed");
  }
}

void BM_First_peer(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    remove_tree(t.peer());
    state.ResumeTiming();
    if (sh(t.work, "P='" + t.peer().native() + "' && git init -q --bare \"$P\" && " + kPeerCommit) != 0)
      state.SkipWithError("git failed");
  }
}

void BM_Again_ours(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  const bool change = state.range(1) != 0;
  remove_tree(t.root / "data");
  auto c = open_fresh(t);
  snapshot(c, "base");
  const fs::path changed = t.work / "pkg0" / "file0.txt";
  int n = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      std::ofstream(changed) << "changed " << n << "\n";
      state.ResumeTiming();
    }
    if (!snapshot(c, "t-" + std::to_string(n++))) state.SkipWithError("snapshot failed");
  }
}

void BM_Again_peer(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  const bool change = state.range(1) != 0;
  remove_tree(t.peer());
  const std::string peer = "P='" + t.peer().native() + "' && ";
  sh(t.work, peer + "git init -q --bare \"$P\" && " + kPeerCommit);
  const fs::path changed = t.work / "pkg0" / "file0.txt";
  int n = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      std::ofstream(changed) << "changed " << n++ << "\n";
      state.ResumeTiming();
    }
    if (sh(t.work, peer + kPeerCommit) != 0) state.SkipWithError("git failed");
  }
}

// The ratio report, plus how much faster an unchanged re-snapshot is than our first snapshot.
class Reporter : public qz::bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto name = qz::bench::without_run_settings(r.benchmark_name());
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = best_.try_emplace(name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
  void Finalize() override {
    RatioReporter::Finalize();
    std::printf("\nfirst snapshot time / unchanged re-snapshot time (goal: at least 5x):\n");
    for (const char* size : {"10000", "50000"}) {
      auto first = best_.find(std::string("FirstSnapshot/ours/") + size);
      auto again = best_.find(std::string("Resnapshot/ours/") + size + "/0");
      if (first != best_.end() && again != best_.end() && again->second > 0)
        std::printf("  %-58s %6.2fx\n", size, first->second / again->second);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

BENCHMARK(BM_First_ours)
    ->Name("FirstSnapshot/ours")
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_First_peer)
    ->Name("FirstSnapshot/peer")
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
// Second argument: 0 unchanged, 1 one changed file.
BENCHMARK(BM_Again_ours)
    ->Name("Resnapshot/ours")
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Again_peer)
    ->Name("Resnapshot/peer")
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
