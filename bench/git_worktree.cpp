// A worktree's diff against its base with 1000 and 10,000 untracked files, and the statuses of 16
// checkouts read by 8 workers, each against the same git commands run bare from a shell script: our runner
// and parsing must add little over git's own cost.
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
  explicit Fixture(int untracked) {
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
    for (int i = 0; i < untracked; ++i) std::ofstream(wt / ("u" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A worktree with `untracked` untracked files (1000 or 10000).
Fixture& fixture(int untracked = 1000) {
  static Fixture thousand(1000);
  if (untracked == 1000) return thousand;
  static Fixture ten_thousand(10000);
  return ten_thousand;
}

void BM_Diff_ours(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  qz::core::worktree::WorktreeManager m(f.root / "worktrees");
  for (auto _ : state) {
    auto d = m.diff_vs_base(f.wt, "main");
    if (!d.ok() || d->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("diff failed");
    benchmark::DoNotOptimize(d);
  }
}

void BM_Diff_peer(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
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

// Both sides run once before the measure, so each runs from its filled cache of branch comparisons (ours
// keeps them per base and head; the peer keeps a file per head).
void BM_Statuses_ours(benchmark::State& state) {
  static Many m;
  namespace co = qz::core::checkout;
  auto once = [&] {
    auto r = co::list_repo(m.repo);
    if (!r.ok()) return false;
    std::vector<const co::Checkout*> all;
    for (const auto& c : r->checkouts) all.push_back(&c);
    auto st = co::statuses(*r, all, 8);
    benchmark::DoNotOptimize(st);
    return st.size() == 16;
  };
  if (!once()) state.SkipWithError("list failed");
  for (auto _ : state)
    if (!once()) state.SkipWithError("statuses failed");
}

// Our commands from a shell: the listing and the common dir side by side, the base as ours resolves it,
// then per checkout (8 at a time) its status, with the comparison against the base only for a head the
// cache does not know yet.
void BM_Statuses_peer(benchmark::State& state) {
  static Many m;
  const fs::path cache = m.root / "peer-cache";
  fs::create_directories(cache);
  const std::string script =
      "CACHE='" + cache.native() +
      "'; "
      "git worktree list --porcelain >/dev/null & git rev-parse --path-format=absolute --git-common-dir >/dev/null; "
      "wait; git symbolic-ref --short refs/remotes/origin/HEAD >/dev/null 2>&1; "
      "b=$(git rev-parse --verify --quiet --end-of-options 'main^{commit}'); "
      "one() { cd \"$1\" || return 1; h=; "
      "while IFS= read -r -d '' f; do case $f in '# branch.oid '*) h=${f#'# branch.oid '};; esac; "
      "done < <(git status --porcelain=v2 --branch --no-ahead-behind -z); "
      "if [ ! -e \"$CACHE/$h\" ]; then git rev-list --left-right --count --end-of-options $b...$h >/dev/null && "
      "git cherry --end-of-options $b $h >/dev/null && : > \"$CACHE/$h\"; fi; }; "
      "n=0; for d in \"$PWD\" \"$PWD\"/../w*; do one \"$d\" & n=$((n+1)); "
      "if [ $n -ge 8 ]; then wait -n; n=$((n-1)); fi; done; wait";
  if (sh(m.repo, script) != 0) state.SkipWithError("script failed");
  for (auto _ : state) {
    if (sh(m.repo, script) != 0) state.SkipWithError("script failed");
  }
}

}  // namespace

BENCHMARK(BM_Statuses_ours)->Name("CheckoutStatuses16/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Statuses_peer)->Name("CheckoutStatuses16/peer")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Diff_ours)
    ->Name("DiffVsBaseUntracked/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Diff_peer)
    ->Name("DiffVsBaseUntracked/peer")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

QZ_BENCH_RATIO_MAIN();
