// Restores: the workspace put back to a checkpoint, the pre-restore chain, and the refusals that keep
// what checkpoints don't cover; a refused restore changes no byte of the workspace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/checkpoint/restore_plan.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises restores from the parsing of git's raw diff up to whole round trips on a real
// workspace. The parser test feeds hand-built records. The others take a snapshot, change the
// workspace, restore, and compare a fingerprint of the tree with one taken earlier. Refusals go
// through a helper that also proves that neither the workspace nor the store's refs moved. Several
// tests first provoke a refusal with an ignore rule, then remove the rule and show that the same
// restore goes through.
TEST(CheckpointRawDiff, ReadsAddedAndDeletedPaths) {
  const std::string m = ":100644 100644 " + std::string(40, 'a') + " " + std::string(40, 'b') + " M";
  const std::string a = ":000000 100644 " + std::string(kZeroId) + " " + std::string(40, 'c') + " A";
  const std::string d = ":100755 000000 " + std::string(40, 'd') + " " + std::string(kZeroId) + " D";
  const std::string d2 = "::120000 000000 " + std::string(40, 'e') + " " + std::string(kZeroId) + " D";
  std::string raw;
  // Builds the form of git's -z output, header NUL path NUL. The modified and the renamed record
  // must show up in neither result list.
  for (const auto& [h, p] : std::vector<std::pair<std::string, std::string>>{
           {m, "mod"}, {a, "new\nline"}, {d, "gone"}, {d2, "gone"}, {":1 2 3 4 R100", "renamed"}})
    raw += h + '\0' + p + '\0';
  auto parsed = parse_raw_diff(raw);
  ASSERT_TRUE(parsed.ok());
  // A newline in a name survives because NUL is what separates the fields.
  EXPECT_THAT(parsed->added, ElementsAre("new\nline"));
  ASSERT_EQ(parsed->deleted.size(), 1u);
  // The value is the old mode and old object id, which is what identifies the deleted content. The
  // first "gone" record had mode 100755.
  EXPECT_EQ(parsed->deleted.at("gone"), "120000 " + std::string(40, 'e'));  // the later record wins

  // The NUL after the last path may be missing.
  auto last_without_nul = parse_raw_diff(a + '\0' + "x");
  ASSERT_TRUE(last_without_nul.ok());
  EXPECT_THAT(last_without_nul->added, ElementsAre("x"));
  // The leading NUL makes the first header empty. The parse succeeds but reports nothing, even
  // though a well-formed added record follows.
  auto empty_header = parse_raw_diff(std::string("\0", 1) + a + '\0' + "x" + '\0');
  ASSERT_TRUE(empty_header.ok());
  EXPECT_TRUE(empty_header->added.empty());
  // A header with no path after it is an error, and the complete record before it is not returned.
  auto truncated = parse_raw_diff(a + '\0' + "x" + '\0' + ":000000 100644");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().to_string(), "truncated diff-tree output");
}

class CheckpointRestore : public CheckpointTest {
 protected:
  // The refusal's text, after checking that the workspace and the store's refs did not change.
  std::string refused(const Checkpoints& cp, const std::string& label) {
    const auto before = fingerprint(work);
    // The refs are compared as well, since a refused restore must not leave a pre-restore commit
    // behind.
    const auto refs = store_git("for-each-ref");
    auto r = restore(cp, label);
    EXPECT_EQ(fingerprint(work), before);
    EXPECT_EQ(store_git("for-each-ref"), refs);
    return r.ok() ? "restored" : r.error().to_string();
  }
};

TEST_F(CheckpointRestore, PutsTheWorkspaceBackAndSavesWhatWasThere) {
  make_file(work / "a.txt", "one\n");
  make_file(work / "dir" / "b.txt", "bee\n");
  make_file(work / "dir" / "deeper" / "c.txt", "sea\n");
  fs::create_symlink("a.txt", work / "link");
  // git records the executable bit, so this mode is part of what the restore must bring back.
  fs::permissions(work / "a.txt", static_cast<fs::perms>(0755));
  const auto at_checkpoint = fingerprint(work);
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());

  // The changes cover different kinds of difference: content and mode, a removed folder, an added
  // file, and a link turned into a regular file.
  make_file(work / "a.txt", "changed\n");
  fs::permissions(work / "a.txt", static_cast<fs::perms>(0644));
  fs::remove_all(work / "dir");
  make_file(work / "new" / "x.txt");
  fs::remove(work / "link");
  make_file(work / "link", "a file now\n");
  const auto before_restore = fingerprint(work);

  auto r = restore(cp, "t-1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(fingerprint(work), at_checkpoint);
  // The saved commit holds the state just before the restore: new/x.txt is in it and the files of
  // the removed dir are not.
  EXPECT_EQ(files_at("refs/qz/pre-restore/t-1"), (std::set<std::string>{"a.txt", "link", "new/x.txt"}));
  EXPECT_EQ(blob_at("refs/qz/pre-restore/t-1", "a.txt"), "changed\n");
  // %P prints the parents. Nothing before the slash means the first pre-restore commit has none,
  // and the subject is the name of its own ref.
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P/%s refs/qz/pre-restore/t-1")), "/refs/qz/pre-restore/t-1");
  // Without a real difference here, the fingerprint comparison above would prove nothing.
  EXPECT_NE(before_restore, at_checkpoint);
  EXPECT_EQ(LogCapture::get().count({"WARN"}), 0u);
}

TEST_F(CheckpointRestore, EveryRestoreChainsItsPreRestoreCommit) {
  make_file(work / "a.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  const auto same = fingerprint(work);
  ASSERT_TRUE(restore(cp, "t-1").ok());  // identical: still saved
  const auto first = trimmed(store_git("rev-parse refs/qz/pre-restore/t-1"));
  ASSERT_TRUE(restore(cp, "t-1").ok());
  const auto second = trimmed(store_git("rev-parse refs/qz/pre-restore/t-1"));
  // Both commits hold the same tree under the same subject and may fall in the same second. The
  // parent recorded in the second one is what guarantees a different id.
  EXPECT_NE(first, second);
  EXPECT_EQ(trimmed(store_git("rev-parse " + second + "^")), first);
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P " + first)), "");
  EXPECT_EQ(fingerprint(work), same);
}

TEST_F(CheckpointRestore, AnUnknownLabelChangesNothing) {
  make_file(work / "a.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // Makes the workspace differ from the index, so staging it before the label is looked up would
  // show in the comparison below.
  make_file(work / "b.txt");
  const auto index = read_file(store_path / "index");
  EXPECT_EQ(refused(cp, "t-2"), "checkpoint restore \"t-2\": no checkpoint named \"t-2\"");
  EXPECT_EQ(read_file(store_path / "index"), index);
  // A malformed label gets another message than an unknown one; git doesn't allow ".." in a ref
  // name either.
  auto bad = restore(cp, "a..b");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().to_string(), ::testing::StartsWith("invalid checkpoint label"));
}

TEST_F(CheckpointRestore, AMissingUncoveredRecordCountsAsEmpty) {
  make_file(work / "a.txt", "one\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // Removes the list of uncovered paths but keeps the checkpoint, and the restore must still go
  // ahead.
  store_git("update-ref -d refs/qz/uncovered/t-1");
  make_file(work / "a.txt", "two\n");
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_EQ(read_file(work / "a.txt"), "one\n");
}

TEST_F(CheckpointRestore, LeavesWhatIsOutsideCoverageAsItIs) {
  make_file(work / ".gitignore", "*.log\nbuild/\n");
  make_file(work / "out.txt", "from the checkpoint\n");
  make_file(work / "gen.log", "ignored at the checkpoint\n");
  make_file(work / "build" / "x.o", "ignored folder\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // An ignored folder is recorded as one entry with a trailing slash, not file by file, so
  // build/x.o has to be matched through build/ later.
  EXPECT_THAT(record_of("t-1"), ::testing::UnorderedElementsAre("build/", "gen.log"));

  // A later turn deletes out.txt; then nothing is ignored but out.txt, so gen.log and build/x.o are tracked
  // and a new out.txt is ignored where the checkpoint has a file.
  fs::remove(work / "out.txt");
  // git's ignore rules don't apply to paths already in the index. This snapshot takes out.txt out
  // of it, so that the new file of that name really counts as ignored.
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  make_file(work / ".gitignore", "out.txt\n");
  make_file(work / "out.txt", "ignored now\n");
  make_file(work / "gen.log", "tracked now\n");
  make_file(work / "build" / "x.o", "tracked now\n");
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_EQ(read_file(work / ".gitignore"), "*.log\nbuild/\n");
  // The checkpoint has content for this path, but the file here now is covered by no commit, so
  // overwriting it would lose it.
  EXPECT_EQ(read_file(work / "out.txt"), "ignored now\n");
  EXPECT_EQ(read_file(work / "gen.log"), "tracked now\n");
  EXPECT_EQ(read_file(work / "build" / "x.o"), "tracked now\n");
  // The one uncovered now is out.txt; the two uncovered at the checkpoint are gen.log and
  // build/x.o, the latter through its folder.
  EXPECT_EQ(LogCapture::get().count({"WARN",
                                     "checkpoint restore: leaving paths outside the checkpoint's coverage as they are",
                                     "uncovered_now=1", "uncovered_at_checkpoint=2"}),
            1u);
  EXPECT_FALSE(fs::exists(store_path / "qz-restore-index"));
}

TEST_F(CheckpointRestore, NeverReplacesAnUncoveredFileWithADirectory) {
  make_file(work / "a" / "b", "inside\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  fs::remove_all(work / "a");
  // Ignoring "a" keeps the file out of the pre-restore commit, so replacing it by the folder would
  // destroy the last copy.
  make_file(work / ".gitignore", "a\n");
  make_file(work / "a", "ignored file\n");
  EXPECT_EQ(
      refused(cp, "t-1"),
      "checkpoint restore \"t-1\": restoring would replace \"a\", which checkpoints don't cover (ignored, too large "
      "or unreadable), with a directory; move it away first");
  // Tracked, the same file goes.
  fs::remove(work / ".gitignore");
  // With the rule gone the file can be saved in the pre-restore commit first, so nothing is lost
  // by replacing it.
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_EQ(read_file(work / "a" / "b"), "inside\n");
}

TEST_F(CheckpointRestore, ReplacesADirectoryOnlyWhenEverythingInItIsTracked) {
  make_file(work / "d", "a file at the checkpoint\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  fs::remove(work / "d");
  make_file(work / "d" / "x.txt");
  make_file(work / "d" / "sub" / "y.txt");
  // This file is never removed by the cases below, and the last restore still succeeds with it in
  // the folder.
  make_file(work / "d" / "sub" / ".DS_Store");

  // Each add puts one obstacle in the folder and undo takes away exactly that, so the cases don't
  // affect one another. git can't store a named pipe, which is why it counts as uncovered.
  struct Case {
    std::function<void()> add, undo;
    std::string message;
  } cases[] = {
      {[&] { sh(work / "d" / "sub", "git init -q"); }, [&] { fs::remove_all(work / "d" / "sub" / ".git"); },
       "restoring would delete directory \"d\", which contains a git repository (\"d/sub/.git\"); move it away first"},
      {[&] { make_file(work / "d" / "sub" / "x.log"), make_file(work / ".gitignore", "*.log\n"); },
       [&] { fs::remove(work / "d" / "sub" / "x.log"), fs::remove(work / ".gitignore"); },
       "restoring would delete directory \"d\", which contains \"d/sub/x.log\", a path checkpoints don't cover "
       "(ignored, too large or unreadable); move it away first"},
      {[&] { ::mkfifo((work / "d" / "pipe").c_str(), 0600); }, [&] { fs::remove(work / "d" / "pipe"); },
       "restoring would delete directory \"d\", which contains \"d/pipe\", a path checkpoints don't cover (ignored, "
       "too large or unreadable); move it away first"},
  };
  for (auto& c : cases) {
    c.add();
    EXPECT_EQ(refused(cp, "t-1"), "checkpoint restore \"t-1\": " + c.message);
    c.undo();
  }
  // With every obstacle undone, the same restore now replaces the folder by the file.
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_EQ(read_file(work / "d"), "a file at the checkpoint\n");
}

TEST_F(CheckpointRestore, NeverWritesThroughALinkOutOfTheWorkTree) {
  const auto outside = tmp.path() / "outside";
  make_file(outside / "precious.txt", "keep\n");
  const auto outside_before = fingerprint(outside);
  make_file(work / "link" / "f.txt", "restored\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  fs::remove_all(work / "link");
  // From here work/link/f.txt leads to outside/f.txt, so a restore that wrote by path alone would
  // create a file outside the work tree.
  fs::create_directory_symlink(outside, work / "link");

  // Ignored, the link is outside coverage: refused.
  make_file(work / ".gitignore", "link\n");
  EXPECT_THAT(refused(cp, "t-1"), HasSubstr("restoring would replace \"link\""));
  // Tracked, the link itself is replaced by the folder; nothing is written through it.
  fs::remove(work / ".gitignore");
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_FALSE(fs::is_symlink(work / "link"));
  EXPECT_EQ(read_file(work / "link" / "f.txt"), "restored\n");
  // Catches both a file written through the link and precious.txt deleted along with it.
  EXPECT_EQ(fingerprint(outside), outside_before);
}

// A tracked folder replaced by a link to another folder of the work tree: the next checkpoints record the
// link (the folder's files count as gone, as git keeps nothing beyond a link), and restores go both ways
// without writing into the folder the link points to.
TEST_F(CheckpointRestore, AFolderReplacedByALinkInsideTheWorkTree) {
  make_file(work / "lib" / "x.txt", "one\n");
  make_file(work / "other" / "x.txt", "other\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  fs::remove_all(work / "lib");
  // The relative target is resolved from the work tree, so lib/x.txt still opens, but it is now
  // other/x.txt.
  fs::create_directory_symlink("other", work / "lib");
  const auto linked = fingerprint(work);
  auto second = snapshot(cp, "t-2");
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // The link is one entry of its own. lib/x.txt must be absent although a lookup through the link
  // would find a file there.
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"lib", "other/x.txt"}));

  auto back = restore(cp, "t-1");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_FALSE(fs::is_symlink(work / "lib"));
  EXPECT_EQ(read_file(work / "lib" / "x.txt"), "one\n");
  // Were lib/x.txt written through the link, this file would hold "one" instead.
  EXPECT_EQ(read_file(work / "other" / "x.txt"), "other\n");
  // The opposite direction: the folder has to give way to the link again, with other left as it
  // was.
  auto forth = restore(cp, "t-2");
  ASSERT_TRUE(forth.ok()) << forth.error().to_string();
  EXPECT_EQ(fingerprint(work), linked);
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
