// What a snapshot takes over from the one before: an untouched workspace is recorded again without git
// reading it, an unchanged index without writing its tree again; every change still lands, as a store with
// the same index but nothing to take over records it, and a restore afterwards brings back exactly the
// recorded state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "adapters/checkpoint/writers.hpp"
#include "common/proc_helpers.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
  std::string tree_of(const std::string& label) {
    return trimmed(store_git("rev-parse refs/qz/checkpoints/" + label + "^{tree}"));
  }
  std::string record_id(const std::string& label) { return trimmed(store_git("rev-parse refs/qz/uncovered/" + label)); }
  // A copy of the store as it is now, which remembers nothing of its snapshots.
  Checkpoints copy_of_store(int n) {
    const fs::path other = tmp.path() / ("copy-" + std::to_string(n) + ".git");
    fs::copy(store_path, other, fs::copy_options::recursive);
    // The index's own time too: git trusts an entry's times only when the index is written after the file's
    // second, so a fresh time would hide a same-size rewrite that the store itself still sees.
    fs::last_write_time(other / "index", fs::last_write_time(store_path / "index"));
    auto opened = rt::block_on(runtime, Checkpoints::open(other, work));
    EXPECT_TRUE(opened.ok());
    // The opening rewrote the managed files: as they are in the store.
    for (const char* name : {"exclude", "attributes"})
      write_file(other / "info" / name, read_file(store_path / "info" / name));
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

TEST_F(CheckpointReuse, AnUntouchedWorkspaceIsRecordedAgainWithoutStartingGitAndRestoresExactly) {
  write_file(work / "big.bin", "");
  fs::resize_file(work / "big.bin", kSizeLimit + 1);
  auto cp = trusting();
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_THAT(git.take(), Contains("diff-files"));
  EXPECT_THAT(record_of("t-1"), ElementsAre("build.log", "big.bin"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "oversized=1"}), 1u);
  const std::string shape = fingerprint(work);

  git.take();
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  // The store's long-lived writers made the commit and moved the refs.
  EXPECT_THAT(git.take(), IsEmpty());
  EXPECT_EQ(tree_of("t-2"), tree_of("t-1"));
  EXPECT_EQ(record_id("t-2"), record_id("t-1"));
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P/%s/%an/%ae/%cn/%ce refs/qz/checkpoints/t-2")),
            "/refs/qz/checkpoints/t-2/qz checkpoint/checkpoint@qz.invalid/qz checkpoint/checkpoint@qz.invalid");
  EXPECT_NE(trimmed(store_git("rev-parse refs/qz/checkpoints/t-2")),
            trimmed(store_git("rev-parse refs/qz/checkpoints/t-1")));
  EXPECT_EQ(trimmed(store_git("fsck --no-dangling 2>/dev/null && echo fine")), "fine");
  // What was not captured is warned about as every time.
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "oversized=1"}), 2u);

  // A rewind to it after the agent's changes puts back exactly what it recorded.
  make_file(work / "a.txt", "changed by the agent\n");
  make_file(work / "dir" / "new.txt", "new\n");
  fs::remove(work / "dir" / "b.txt");
  auto restored = restore(cp, "t-2");
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(fingerprint(work), shape);
}

// A record that changed is written without a git run, as the object git would make of the same bytes.
TEST_F(CheckpointReuse, AChangedRecordIsWrittenWithoutGitAsGitsOwnBlob) {
  auto cp = trusting();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  make_file(work / "more.log", "ignored too\n");
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_THAT(git.take(), Not(Contains("hash-object")));
  EXPECT_THAT(record_of("t-2"), ElementsAre("build.log", "more.log"));
  write_file(tmp.path() / "record", std::string("build.log") + '\0' + "more.log" + '\0');
  EXPECT_EQ(trimmed(store_git("hash-object " + (tmp.path() / "record").native())), record_id("t-2"));
  EXPECT_EQ(trimmed(store_git("fsck --strict --no-dangling >/dev/null 2>&1 && echo fine")), "fine");
}

// The commit the writers make is the one commit-tree makes of the same tree, parent and second.
TEST_F(CheckpointReuse, AWrittenCommitIsCommitTreesOwn) {
  open_store();
  const std::string tree = trimmed(store_git("mktree </dev/null"));
  const std::time_t when = 1700000000;
  const std::string date = "GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE=@1700000000 GIT_AUTHOR_NAME='qz checkpoint' "
                           "GIT_COMMITTER_NAME='qz checkpoint' GIT_AUTHOR_EMAIL=checkpoint@qz.invalid "
                           "GIT_COMMITTER_EMAIL=checkpoint@qz.invalid ";
  const std::string root = trimmed(sh(tmp.path(), date + "git --git-dir='" + store_path.native() + "' commit-tree " +
                                                      tree + " -m refs/qz/checkpoints/t-1"));
  const std::string child = trimmed(sh(tmp.path(), date + "git --git-dir='" + store_path.native() + "' commit-tree " +
                                                       tree + " -p " + root + " -m refs/qz/pre-restore/t-1"));
  write_file(tmp.path() / "object", commit_object(tree, "refs/qz/checkpoints/t-1", std::nullopt, when));
  EXPECT_EQ(trimmed(store_git("hash-object -t commit " + (tmp.path() / "object").native())), root);
  write_file(tmp.path() / "object", commit_object(tree, "refs/qz/pre-restore/t-1", root, when));
  EXPECT_EQ(trimmed(store_git("hash-object -t commit " + (tmp.path() / "object").native())), child);
}

// The store's git children, by their command line.
std::vector<pid_t> writer_children(const fs::path& store) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's id.
    if (std::stoi(stat.substr(close + 4)) != ::getpid()) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(store.native()) != std::string::npos && cmdline.find("--stdin") != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(CheckpointReuse, WritersThatDiedAreReplacedAndNothingIsLost) {
  auto cp = trusting();
  // A store whose commits and refs the daemon leaves to git: its children write them.
  write_file(store_path / "config", read_file(store_path / "config") + "# objectFormat logAllRefUpdates\n");
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  const auto children = writer_children(store_path);
  ASSERT_EQ(children.size(), 2u);
  for (pid_t pid : children) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  // This once by one-shot runs, then by new writers.
  EXPECT_THAT(git.take(), ElementsAre("commit-tree", "update-ref"));
  EXPECT_EQ(tree_of("t-2"), tree_of("t-1"));
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P/%s refs/qz/checkpoints/t-2")), "/refs/qz/checkpoints/t-2");
  git.take();
  ASSERT_TRUE(snapshot(cp, "t-3").ok());
  EXPECT_THAT(git.take(), ElementsAre("hash-object", "update-ref"));
  EXPECT_EQ(tree_of("t-3"), tree_of("t-1"));
  EXPECT_EQ(record_id("t-3"), record_id("t-1"));
  make_file(work / "a.txt", "later\n");
  ASSERT_TRUE(restore(cp, "t-3").ok());
  EXPECT_EQ(read_file(work / "a.txt"), "alpha\n");
  // The writers go with the store. Its last reference may be the restore task's, let go on the blocking
  // pool just after the restore answered.
  cp = Checkpoints{};
  qz::testing::eventually([&] { return writer_children(store_path).empty(); });
  EXPECT_THAT(writer_children(store_path), IsEmpty());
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
       [this](const fs::path&) {
         write_file(store_path / "info" / "exclude", read_file(store_path / "info" / "exclude") + "dir/\n");
       }},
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
