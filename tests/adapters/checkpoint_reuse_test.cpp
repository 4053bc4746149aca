// What a snapshot takes over from the one before: an untouched workspace is recorded again without git
// reading it, an unchanged index without writing its tree again; every change still lands, as a store with
// the same index but nothing to take over records it, and a restore afterwards brings back exactly the
// recorded state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CheckpointReuse : public CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    make_file(work / "a.txt", "alpha\n");
    make_file(work / "dir" / "b.txt", "beta\n");
    make_file(work / ".gitignore", "*.log\n");
    make_file(work / "build.log", "ignored\n");
  }
  // An opened store whose snapshots trust every time in the workspace (as they do an hour on).
  Checkpoints trusting() {
    auto cp = open_store();
    cp.settle = -std::chrono::hours(1);
    return cp;
  }
  std::string tree_of(const std::string& label) { return trimmed(store_git("rev-parse refs/qz/checkpoints/" + label + "^{tree}")); }
  std::string record_id(const std::string& label) { return trimmed(store_git("rev-parse refs/qz/uncovered/" + label)); }
  // A copy of the store as it is now, which remembers nothing of its snapshots.
  Checkpoints copy_of_store(int n) {
    const fs::path other = tmp.path() / ("copy-" + std::to_string(n) + ".git");
    fs::copy(store_path, other, fs::copy_options::recursive);
    auto opened = rt::block_on(runtime, Checkpoints::open(other, work));
    EXPECT_TRUE(opened.ok());
    // The opening rewrote the managed files: as they are in the store.
    for (const char* name : {"exclude", "attributes"}) write_file(other / "info" / name, read_file(store_path / "info" / name));
    return opened.ok() ? *opened : Checkpoints{};
  }
  // The tree and record of a snapshot in that copy.
  std::pair<std::string, std::string> snapshot_in(const Checkpoints& copy) {
    EXPECT_TRUE(snapshot(copy, "t-copy").ok());
    auto in = [&](const std::string& ref) {
      return trimmed(sh(tmp.path(), "git --git-dir='" + copy.store->git_dir.native() + "' rev-parse " + ref));
    };
    return {in("refs/qz/checkpoints/t-copy^{tree}"), in("refs/qz/uncovered/t-copy")};
  }
};

TEST_F(CheckpointReuse, AnUntouchedWorkspaceIsRecordedAgainWithoutGitReadingIt) {
  write_file(work / "big.bin", "");
  fs::resize_file(work / "big.bin", kSizeLimit + 1);
  auto cp = trusting();
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_THAT(git.take(), Contains("diff-files"));
  EXPECT_THAT(record_of("t-1"), ElementsAre("build.log", "big.bin"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "oversized=1"}), 1u);

  git.take();
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_THAT(git.take(), ElementsAre("commit-tree", "update-ref"));
  EXPECT_EQ(tree_of("t-2"), tree_of("t-1"));
  EXPECT_EQ(record_id("t-2"), record_id("t-1"));
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P/%s refs/qz/checkpoints/t-2")), "/refs/qz/checkpoints/t-2");
  // What was not captured is warned about as every time.
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "oversized=1"}), 2u);
}

TEST_F(CheckpointReuse, EveryChangeLandsAsWithNothingToTakeOverAndRestoresExactly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"same-size content, modification time put back",
       [](const fs::path& w) { rewrite_keeping_mtime(w / "a.txt", "ALPHA\n"); }},
      {"an untracked file", [](const fs::path& w) { make_file(w / "dir" / "new.txt", "new\n"); }},
      {"a deletion", [](const fs::path& w) { fs::remove(w / "dir" / "b.txt"); }},
      {"a mode", [](const fs::path& w) { fs::permissions(w / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"a file made a link",
       [](const fs::path& w) {
         fs::remove(w / "a.txt");
         fs::create_symlink("dir/b.txt", w / "a.txt");
       }},
      {"a new ignore rule", [](const fs::path& w) { write_file(w / ".gitignore", "*.log\n*.txt\n"); }},
      {"an ignored file", [](const fs::path& w) { write_file(w / "other.log", "ignored\n"); }},
      {"a file over the limit",
       [](const fs::path& w) {
         write_file(w / "big.bin", "");
         fs::resize_file(w / "big.bin", kSizeLimit + 1);
       }},
      {"the store's exclude file",
       [this](const fs::path&) { write_file(store_path / "info" / "exclude", read_file(store_path / "info" / "exclude") + "dir/\n"); }},
  };
  auto cp = trusting();
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-0").ok());
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "t-" + std::to_string(++n);
    c.change(work);
    const std::string shape = fingerprint(work);
    auto copy = copy_of_store(n);
    git.take();
    ASSERT_TRUE(snapshot(cp, label).ok()) << c.what;
    EXPECT_THAT(git.take(), Contains("diff-files")) << c.what;
    // As a store with the same index but nothing to take over records it.
    const auto [tree, record] = snapshot_in(copy);
    EXPECT_EQ(tree_of(label), tree) << c.what;
    EXPECT_EQ(record_id(label), record) << c.what;
    // Untouched since: taken over, and a restore to it after more changes puts back exactly this.
    git.take();
    ASSERT_TRUE(snapshot(cp, label + "-again").ok()) << c.what;
    EXPECT_THAT(git.take(), Not(Contains("diff-files"))) << c.what;
    EXPECT_EQ(tree_of(label + "-again"), tree) << c.what;
    make_file(work / "later.md", "later\n");
    write_file(work / ".gitignore", "*.log\n");
    auto restored = restore(cp, label + "-again");
    ASSERT_TRUE(restored.ok()) << c.what << ": " << restored.error().to_string();
    EXPECT_EQ(fingerprint(work), shape) << c.what;
    // The restore wrote the index: the next snapshot reads the workspace again.
    git.take();
    ASSERT_TRUE(snapshot(cp, label + "-restored").ok()) << c.what;
    EXPECT_THAT(git.take(), Contains("diff-files")) << c.what;
    EXPECT_EQ(tree_of(label + "-restored"), tree) << c.what;
  }
}

TEST_F(CheckpointReuse, FreshTimesAreReadAgainButAnUnchangedIndexKeepsItsTree) {
  auto cp = open_store();  // times of the last two seconds are not trusted
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  git.take();
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  const auto runs = git.take();
  EXPECT_THAT(runs, Contains("diff-files"));
  EXPECT_THAT(runs, Not(Contains("write-tree")));
  EXPECT_THAT(runs, Not(Contains("hash-object")));
  EXPECT_EQ(tree_of("t-2"), tree_of("t-1"));
  EXPECT_EQ(record_id("t-2"), record_id("t-1"));
}

TEST_F(CheckpointReuse, ANestedRepositoryIsAlwaysRead) {
  make_file(work / "sub" / "inner.txt", "inner\n");
  sh(work / "sub", "git init -q . && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m x");
  auto cp = trusting();
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  git.take();
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_THAT(git.take(), Contains("diff-files"));
  EXPECT_THAT(files_at("refs/qz/checkpoints/t-2"), Contains("sub/inner.txt"));
}

TEST_F(CheckpointReuse, AFailedRecordingLeavesNoCheckpointAndNothingToTakeOver) {
  auto cp = trusting();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // A file where the checkpoints' refs go: update-ref fails.
  fs::rename(store_path / "refs" / "qz" / "checkpoints", tmp.path() / "kept");
  write_file(store_path / "refs" / "qz" / "checkpoints", "");
  auto failed = snapshot(cp, "t-2");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().to_string(), HasSubstr("checkpoint snapshot \"t-2\": git update-ref failed"));
  fs::remove(store_path / "refs" / "qz" / "checkpoints");
  fs::rename(tmp.path() / "kept", store_path / "refs" / "qz" / "checkpoints");
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-3").ok());
  EXPECT_THAT(git.take(), Contains("diff-files"));
  EXPECT_EQ(tree_of("t-3"), tree_of("t-1"));
  EXPECT_EQ(trimmed(store_git("rev-parse --verify --quiet refs/qz/checkpoints/t-2 || echo none")), "none");
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
