// A worktree's diff against its base with 1000 untracked files, and the statuses of 16 checkouts read by
// 8 workers, each against the same git commands run bare from a shell script: our runner and parsing must
// add little over git's own cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/worktree/checkout.hpp"
#include "core/worktree/manager.hpp"
#include "ratio_main.hpp"
#include "sys/command.hpp"

namespace {

namespace fs = std::filesystem;

int sh(const fs::path& dir, const std::string& script) {
  auto r = qz::sys::run_command(qz::sys::Command{"bash", {"-c", script}, dir, {}, false});
  return r.ok() ? r->exit_code : -1;
}

struct Fixture {
  fs::path root, wt;
  Fixture() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "b", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "b@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "b", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "b@example.com", 1);
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-XXXXXX").native();
    root = fs::canonical(::mkdtemp(tmpl.data()));
    wt = root / "repo";
    fs::create_directories(wt);
    sh(wt, "git init -q -b main && echo a > a.txt && git add a.txt && git commit -qm a && git checkout -qb work");
    for (int i = 0; i < 1000; ++i) std::ofstream(wt / ("u" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Diff_ours(benchmark::State& state) {
  auto& f = fixture();
  qz::core::worktree::WorktreeManager m(f.root / "worktrees");
  for (auto _ : state) {
    auto d = m.diff_vs_base(f.wt, "main");
    if (!d.ok() || d->size() != 1000) state.SkipWithError("diff failed");
    benchmark::DoNotOptimize(d);
  }
}

void BM_Diff_peer(benchmark::State& state) {
  auto& f = fixture();
  // The untracked files' patches from one diff over a throw-away index of intent-to-add entries.
  const std::string script =
      "git rev-parse --verify main^{commit} >/dev/null && mb=$(git merge-base main HEAD) && "
      "git diff --no-ext-diff --no-color -M --name-status $mb >/dev/null && tmp=$(mktemp -d) && "
      "git ls-files -z --others --exclude-standard | "
      "GIT_INDEX_FILE=$tmp/index git add -N --pathspec-from-file=- --pathspec-file-nul && "
      "GIT_INDEX_FILE=$tmp/index git diff --no-ext-diff --no-color -U10 >/dev/null; rc=$?; rm -rf \"$tmp\"; exit $rc";
  for (auto _ : state) {
    if (sh(f.wt, script) != 0) state.SkipWithError("script failed");
  }
}

struct Many {
  fs::path root, repo;
  Many() {
    fixture();  // git identity
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-XXXXXX").native();
    root = fs::canonical(::mkdtemp(tmpl.data()));
    repo = root / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main && echo a > a.txt && git add a.txt && git commit -qm a && "
             "for i in $(seq 1 15); do git worktree add -q -b w$i ../w$i main && "
             "(cd ../w$i && echo $i > f.txt && git add f.txt && git commit -qm w$i); done");
  }
  ~Many() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_Statuses_ours(benchmark::State& state) {
  static Many m;
  namespace co = qz::core::checkout;
  for (auto _ : state) {
    auto r = co::list_repo(m.repo);
    if (!r.ok()) state.SkipWithError("list failed");
    std::vector<const co::Checkout*> all;
    for (const auto& c : r->checkouts) all.push_back(&c);
    auto st = co::statuses(*r, all, 8);
    if (st.size() != 16) state.SkipWithError("statuses failed");
    benchmark::DoNotOptimize(st);
  }
}

void BM_Statuses_peer(benchmark::State& state) {
  static Many m;
  const std::string script =
      "git worktree list --porcelain >/dev/null; git rev-parse --path-format=absolute --git-common-dir >/dev/null; "
      "b=$(git rev-parse --verify main^{commit}); "
      "for d in . ../w*; do (cd $d && git status --porcelain=v2 --branch --no-ahead-behind -z >/dev/null && "
      "h=$(git rev-parse HEAD) && git rev-list --left-right --count $b...$h >/dev/null && "
      "git cherry $b $h >/dev/null) & done; wait";
  for (auto _ : state) {
    if (sh(m.repo, script) != 0) state.SkipWithError("script failed");
  }
}

}  // namespace

BENCHMARK(BM_Statuses_ours)->Name("CheckoutStatuses16/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Statuses_peer)->Name("CheckoutStatuses16/peer")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Diff_ours)->Name("DiffVsBase1000Untracked/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Diff_peer)->Name("DiffVsBase1000Untracked/peer")->Unit(benchmark::kMillisecond)->Iterations(3);

QZ_BENCH_RATIO_MAIN();
