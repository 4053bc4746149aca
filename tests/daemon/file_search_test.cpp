/*
 * Covers file search in its stages: ranking a given list of paths, listing a directory through git
 * or by walking it, and `FileSearch`, which resolves a root, lists it and ranks the result with a
 * cache per directory. The ranking tests work on plain vectors and touch no disk. The listing
 * tests build small trees and compare exact, sorted lists. The `FileSearch` tests run the
 * asynchronous search to its end on the fixture's runtime, and detect caching by adding files
 * between two searches.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/temp_dir.hpp"
#include "daemon/file_references/search.hpp"
#include "support/rt/rt.hpp"
#include "sys/run.hpp"

namespace fr = qz::file_references;
namespace fs = std::filesystem;

namespace {

// Creates missing parents, so a test can name a nested file without preparing its folders.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  qz::testing::write_file(p, "");
}

std::vector<std::string> paths(const std::vector<fr::FileSearchFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// `-C` runs git in `dir` without changing the working directory of the test process. A failed
// assertion here marks the test as failed but leaves only this helper.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.native()});
  auto r = qz::sys::run_captured("git", args);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().to_string());
}

fr::FileSearch::RootResolver root_of(const fs::path& p) {
  // The path is captured by value, so the resolver stays valid after the argument is gone.
  return [p]() -> qz::Result<fs::path> { return p; };
}

}  // namespace

TEST(FileSearchRanking, FuzzyPenalty) {
  // The penalty equals the byte offset of the last matched letter: in `domain.rs` the letters of
  // `main` sit at 2, 3, 4 and 5, giving 5; in `main.rs` they end at 3.
  EXPECT_EQ(fr::fuzzy_penalty("domain.rs", "main"), 5u);
  EXPECT_EQ(fr::fuzzy_penalty("main.rs", "main"), 3u);
  // Letters must appear in the order of the query: after `a` and `c` no `b` is left.
  EXPECT_EQ(fr::fuzzy_penalty("abc", "acb"), std::nullopt);
  EXPECT_EQ(fr::fuzzy_penalty("\xc3\xa9t\xc3\xa9", "\xc3\xa9\xc3\xa9"), 3u);  // byte offset, not characters
}

TEST(FileSearchRanking, TiersAndTies) {
  std::vector<std::string> files{"domain.rs",      "lib/main/x.rs", "main.rs",
                                 "main_window.rs", "src/main.rs",   "unrelated.txt"};
  auto [best, more] = fr::ranked_files(files, "main");
  // Names that start with the query lead, then a name that has it inside, then a path that has it
  // only in a folder. `unrelated.txt` has no `m` and drops out.
  EXPECT_EQ(paths(best),
            (std::vector<std::string>{"main.rs", "src/main.rs", "main_window.rs", "domain.rs", "lib/main/x.rs"}));
  EXPECT_FALSE(more);

  // Letter case is ignored for matching and kept in the answer; white space around the query is trimmed.
  auto [readme, m2] = fr::ranked_files({"docs/README.txt", "ReadMe.md", "zz"}, "  README ");
  EXPECT_EQ(paths(readme), (std::vector<std::string>{"ReadMe.md", "docs/README.txt"}));
  (void)m2;

  // Letters beyond ASCII fold too.
  auto [accented, m3] = fr::ranked_files({"\xc3\x9c"
                                          "BER.md",
                                          "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.txt"},
                                         "\xc3\xbc");
  // The literal is split after `\x9c` because `B` and `E` are hex digits and would extend the
  // escape.
  EXPECT_EQ(paths(accented), (std::vector<std::string>{"\xc3\x9c"
                                                       "BER.md"}));
  // Folding must work on whole characters: the second letter goes from bytes `d0 a0` to `d1 80`,
  // so even its lead byte changes.
  auto [cyrillic, m4] = fr::ranked_files({"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.txt"},
                                         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  ASSERT_EQ(cyrillic.size(), 1u);
  (void)m3;
  (void)m4;
}

TEST(FileSearchRanking, BlankQueryAndTheThirtyBest) {
  std::vector<std::string> files;
  // Starting at 100 keeps every number three digits long, so string order and number order agree.
  for (int i = 0; i < 40; ++i) files.push_back("d/f" + std::to_string(100 + i));
  for (int i = 0; i < 5; ++i) files.push_back("top" + std::to_string(i));
  std::sort(files.begin(), files.end());
  // The `top` files stand last in the sorted input, so their lead in the answer comes from the
  // ranking, which puts files outside any folder first for a blank query.
  auto [best, more] = fr::ranked_files(files, " ");
  ASSERT_EQ(best.size(), 30u);
  EXPECT_TRUE(more);
  EXPECT_EQ(best[0].path, "top0");
  EXPECT_EQ(best[4].path, "top4");
  EXPECT_EQ(best[5].path, "d/f100");
  // Five `top` files leave 25 of the 30 places, which go to `d/f100` through `d/f124`. The other
  // 15 are what `more` reports.
  EXPECT_EQ(best[29].path, "d/f124");

  auto [exact, fewer] = fr::ranked_files(files, "top");
  EXPECT_EQ(exact.size(), 5u);
  EXPECT_FALSE(fewer);
}

TEST(FileSearchEnumeration, GitWorkTree) {
  qz::testing::TempDir tmp;
  const auto repo = fs::canonical(tmp.path());
  git(repo, {"init", "-q"});
  qz::testing::write_file(repo / ".gitignore", "*.log\nbuild/\n");
  touch(repo / "src/a.cpp");
  touch(repo / "gone.txt");
  touch(repo / "debug.log");
  touch(repo / "build/out.o");
  git(repo, {"add", ".gitignore", "src/a.cpp", "gone.txt"});
  // Still in git's index but gone from disk, so it must not be offered.
  fs::remove(repo / "gone.txt");
  // Untracked but not ignored, so it belongs in the list, and its space comes back unescaped.
  touch(repo / "new file.txt");
  fs::create_symlink("src/a.cpp", repo / "link");

  // The outer result carries failures; the inner optional is empty when the directory is not in a
  // git work tree.
  auto r = fr::enumerate_git(repo);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(*(*r)->files, (std::vector<std::string>{".gitignore", "link", "new file.txt", "src/a.cpp"}));
  EXPECT_FALSE((*r)->truncated);

  // From a subfolder, paths are relative to it.
  auto sub = fr::enumerate_git(repo / "src");
  ASSERT_TRUE(sub.ok() && sub->has_value());
  EXPECT_EQ(*(*sub)->files, (std::vector<std::string>{"a.cpp"}));
}

TEST(FileSearchEnumeration, WalkOutsideGit) {
  qz::testing::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  // No work tree is a successful, empty answer rather than an error, so a caller can turn to the
  // walk instead.
  ASSERT_TRUE(fr::enumerate_git(root)->has_value() == false);
  // These folder names are skipped at any depth, as `sub/node_modules` shows. A leading dot is not
  // enough by itself: `.config` below is entered.
  for (const char* skipped : {"node_modules/x.js", "target/t", "dist/d", ".git/HEAD", ".hg/h", ".svn/s", "venv/v",
                              ".venv/v", "sub/node_modules/y.js"})
    touch(root / skipped);
  touch(root / ".config/settings.json");
  touch(root / "a/b/c.txt");
  touch(root / "top.md");
  fs::create_symlink("/nonexistent", root / "dangling");
  ::mkfifo((root / "fifo").c_str(), 0600);
  auto r = fr::enumerate_fallback(root);
  ASSERT_TRUE(r.ok());
  // Links are listed without being followed, so even the dangling one appears. The FIFO is neither
  // a file nor a link and is left out.
  EXPECT_EQ(*r->files, (std::vector<std::string>{".config/settings.json", "a/b/c.txt", "dangling", "top.md"}));
  EXPECT_FALSE(r->truncated);

  auto missing = fr::enumerate_fallback(root / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), (root / "nope").native() + ": No such file or directory");
}

TEST(FileSearchEnumeration, WalkLimits) {
  qz::testing::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  // Deeper than 64 levels is not entered; the rest of the walk goes on.
  fs::path deep = root / "aaa";
  // `aaa` plus 66 nested folders makes 67 levels, so `f` lies past the limit of 64.
  for (int i = 0; i < 66; ++i) deep /= "d";
  touch(deep / "f");
  for (const char* f : {"src/main.cpp", "lib/util.cpp", "bbb/c.cpp", "zzz/b.cpp", "top.md"}) touch(root / f);
  auto r = fr::enumerate_fallback(root);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->files, (std::vector<std::string>{"bbb/c.cpp", "lib/util.cpp", "src/main.cpp", "top.md", "zzz/b.cpp"}));
  // Truncation also reports a branch cut for depth, though the number of files is tiny.
  EXPECT_TRUE(r->truncated);

  qz::testing::TempDir many;
  // `<=` creates one file more than the limit, the smallest excess that must set `truncated`.
  for (std::size_t i = 0; i <= fr::kMaxListedPaths; ++i) {
    int fd = ::open((many.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  r = fr::enumerate_fallback(many.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files->size(), fr::kMaxListedPaths);
  EXPECT_TRUE(r->truncated);
}

class FileSearchTest : public ::testing::Test {
 protected:
  qz::Result<fr::FileSearchResult> search(const fr::FileSearch& finder, std::string query,
                                          fr::FileSearch::RootResolver root) {
    // Blocks until the search has finished, so `finder` outlives the work that refers to it.
    return qz::rt::block_on(runtime_, finder.search_with(std::move(query), std::move(root)));
  }
  qz::rt::Runtime runtime_;
};

TEST_F(FileSearchTest, QueryLimitAndResolverErrors) {
  qz::testing::TempDir tmp;
  touch(tmp.path() / "a.txt");
  fr::FileSearch finder;
  auto r = search(finder, std::string(513, 'a'), root_of(tmp.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query exceeds 512 bytes");
  // The limit is inclusive: 512 bytes pass and 513 do not. A query without matches is still a
  // success and carries the canonical root.
  r = search(finder, std::string(512, 'a'), root_of(tmp.path()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->workspace_path, fs::canonical(tmp.path()).native());

  // An error from the resolver reaches the caller with its message unchanged.
  r = search(finder, "a", []() -> qz::Result<fs::path> { return qz::Error("unknown session s-1"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown session s-1");
  r = search(finder, "a", root_of(tmp.path() / "a.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), (fs::canonical(tmp.path()) / "a.txt").native() + ": not a directory");
}

TEST_F(FileSearchTest, CachedListWithinTtl) {
  qz::testing::TempDir tmp;
  touch(tmp.path() / "one.txt");
  // An hour cannot run out during the test, so a second search must reuse the list.
  fr::FileSearch cached(std::chrono::hours(1));
  ASSERT_EQ(paths(search(cached, "", root_of(tmp.path()))->files), (std::vector<std::string>{"one.txt"}));
  touch(tmp.path() / "two.txt");
  // `two.txt` exists by now; its absence proves the directory was not read again.
  EXPECT_EQ(paths(search(cached, "", root_of(tmp.path()))->files), (std::vector<std::string>{"one.txt"}));

  // With a lifetime of zero the list is never reused, so both files show.
  fr::FileSearch uncached(std::chrono::seconds(0));
  EXPECT_EQ(paths(search(uncached, "", root_of(tmp.path()))->files).size(), 2u);
}

TEST_F(FileSearchTest, OldestDirectoryMakesRoom) {
  qz::testing::TempDir tmp;
  fr::FileSearch finder(std::chrono::hours(1));
  std::vector<fs::path> dirs;
  for (int i = 0; i < 9; ++i) {
    dirs.push_back(tmp.path() / std::to_string(i));
    touch(dirs.back() / "f");
    ASSERT_TRUE(search(finder, "", root_of(dirs.back())).ok());
  }
  // Dir 0 was dropped for dir 8: it is listed again. Dir 1 is still cached.
  touch(dirs[0] / "g");
  // Both folders now hold two files, so a count of 1 means a cached list and 2 a fresh one.
  touch(dirs[1] / "g");
  // Dir 1 has to be asked first: listing dir 0 again needs room in the cache, and dir 1 would then
  // be the oldest.
  EXPECT_EQ(search(finder, "", root_of(dirs[1]))->files.size(), 1u);
  EXPECT_EQ(search(finder, "", root_of(dirs[0]))->files.size(), 2u);
}
