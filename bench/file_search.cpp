// File search over a git work tree of 100k files: listing and ranking (ours, list rebuilt every time, and
// the cached list of a burst of keystrokes) against `git ls-files` with the same arguments whose output
// goes through a plain substring filter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon/file_references/search.hpp"
#include "ratio_main.hpp"
#include "sys/run.hpp"

namespace bf {

namespace fr = qz::file_references;
namespace fs = std::filesystem;

struct Repo {
  fs::path path;
  Repo() {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-search-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    // 100 folders of 10 folders of 100 files: 100k paths like src/m42/p7/widget_311.rs.
    for (int a = 0; a < 100; ++a)
      for (int b = 0; b < 10; ++b) {
        fs::path dir = path / "src" / ("m" + std::to_string(a)) / ("p" + std::to_string(b));
        fs::create_directories(dir);
        for (int c = 0; c < 100; ++c) {
          int fd = ::open((dir / ("widget_" + std::to_string(a * 1000 + b * 100 + c) + ".rs")).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
        }
      }
    git({"init", "-q"});
    git({"add", "."});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", path.native()});
    auto r = qz::sys::run_captured("git", args, {false, false});
    if (!r.ok() || !r->success()) std::abort();
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

const std::string kQuery = "widget_4242";

void BM_Search_ours(benchmark::State& state) {
  auto& r = repo();
  fr::FileSearch search(std::chrono::seconds(0));
  auto root = [&]() -> qz::Result<fs::path> { return r.path; };
  for (auto _ : state) {
    auto result = search.search_now(kQuery, root);
    if (!result.ok() || result->files.empty()) std::abort();
    benchmark::DoNotOptimize(result);
  }
}

void BM_Search_peer(benchmark::State& state) {
  auto& r = repo();
  for (auto _ : state) {
    auto out = qz::sys::run_captured(
        "git", {"-C", r.path.native(), "ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", "."},
        {true, false});
    if (!out.ok() || !out->success()) std::abort();
    std::vector<std::string_view> hits;
    std::string_view all = out->out;
    while (!all.empty()) {
      auto nul = all.find('\0');
      auto entry = all.substr(0, nul);
      if (entry.find(kQuery) != std::string_view::npos) hits.push_back(entry);
      if (nul == std::string_view::npos) break;
      all.remove_prefix(nul + 1);
    }
    if (hits.empty()) std::abort();
    benchmark::DoNotOptimize(hits);
  }
}

// A keystroke within a second of the list being made: ranking alone.
void BM_SearchCached(benchmark::State& state) {
  auto& r = repo();
  fr::FileSearch search(std::chrono::hours(1));
  auto root = [&]() -> qz::Result<fs::path> { return r.path; };
  (void)search.search_now(kQuery, root);
  for (auto _ : state) {
    auto result = search.search_now(kQuery, root);
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace bf

BENCHMARK(bf::BM_Search_ours)->Name("Search100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(bf::BM_Search_peer)->Name("Search100k/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(bf::BM_SearchCached)->Name("Search100kCached")->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
