// The checkpoint cases that need files the daemon cannot read or write. The daemon's user would be
// unprivileged, and root reads and writes everything, so under root each scenario runs in a child of this
// test program as uid and gid 65534 (setpriv); as any other user it runs in this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Used as both uid and gid for the box. The setpriv arguments below repeat the number as text, so
// the two must change together.
constexpr uid_t kNobody = 65534;

// A workspace and a store inside `box`, with a runtime; the same reads as the other checkpoint tests.
struct Box : CheckpointTest {
  // Both paths are moved into the box before a scenario opens the store, because under root the
  // box is the folder handed over to the unprivileged user.
  explicit Box(const fs::path& box) {
    work = box / "ws";
    store_path = box / "data" / "sessions" / "s-1" / "checkpoints.git";
    fs::create_directories(work);
  }
  // TestBody is pure virtual in gtest's Test class. Without this override, Box could not be
  // created as a plain object outside a running TEST_F.
  void TestBody() override {}
};

void unreadable_file(Box& b) {
  make_file(b.work / "a.txt");
  make_file(b.work / "secret.txt", "no one may read this\n");
  // Mode 000 shuts out the file's owner as well, but not root, which is why the process needs
  // another uid.
  fs::permissions(b.work / "secret.txt", fs::perms::none);
  auto cp = b.open_store();
  auto r = b.snapshot(cp, "t-1");
  // One unreadable file does not fail the snapshot: it is moved to the record and the rest is
  // committed.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(b.files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{"a.txt"}));
  EXPECT_THAT(b.record_of("t-1"), UnorderedElementsAre("secret.txt"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "unreadable=1", "oversized=0"}), 1u);
}

void inaccessible_folder(Box& b) {
  make_file(b.work / "a.txt");
  make_file(b.work / "locked" / "f.txt");
  auto cp = b.open_store();
  // This first snapshot puts locked/f.txt in the index. Otherwise the second would meet an unknown
  // folder instead of a tracked file it can no longer check.
  ASSERT_TRUE(b.snapshot(cp, "t-1").ok());
  EXPECT_EQ(b.files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{"a.txt", "locked/f.txt"}));
  // Tracked files under a folder without search permission: git can't even check them.
  fs::permissions(b.work / "locked", fs::perms::none);
  auto r = b.snapshot(cp, "t-2");
  // The permissions come back before the first ASSERT, which returns on failure and would leave a
  // folder that clean-up cannot enter.
  fs::permissions(b.work / "locked", fs::perms::owner_all);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(b.files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"a.txt"}));
  EXPECT_THAT(b.record_of("t-2"), ::testing::Contains("locked/f.txt"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "special_or_inaccessible=1"}), 1u);
}

void failed_add_without_unreadable_file(Box& b) {
  make_file(b.work / "a.txt");
  auto cp = b.open_store();
  ASSERT_TRUE(b.snapshot(cp, "t-1").ok());
  // The content has to be new: git writes no object for a blob the store already holds, and the
  // read-only folder would then go unnoticed.
  make_file(b.work / "b.txt", "new content\n");
  // Every file is readable, but git can't write objects: its own failure is the snapshot's error.
  sh(b.store_path, "chmod -R a-w objects");
  auto r = b.snapshot(cp, "t-2");
  sh(b.store_path, "chmod -R u+w objects");
  ASSERT_FALSE(r.ok());
  // The expected text stops before the exit status number, so only the failing command is pinned.
  // Compare unreadable_file, where a failure to add is tolerated because a file explains it.
  EXPECT_THAT(r.error().to_string(),
              StartsWith("checkpoint snapshot \"t-2\": git update-index --add failed (exit status: "));
}

void unreadable_folder_under_a_deleted_directory(Box& b) {
  make_file(b.work / "d", "file at the checkpoint\n");
  auto cp = b.open_store();
  ASSERT_TRUE(b.snapshot(cp, "t-1").ok());
  fs::remove(b.work / "d");
  // d was a file at t-1 and is now a folder, so a restore would have to delete everything below
  // it, including whatever d/locked holds.
  make_file(b.work / "d" / "x.txt");
  fs::create_directories(b.work / "d" / "locked");
  fs::permissions(b.work / "d" / "locked", fs::perms::none);
  // Taken after the folder is locked and compared before it is unlocked, so both fingerprints see
  // the same permissions and any difference comes from the restore.
  const auto before = fingerprint(b.work);
  const auto refs = b.store_git("for-each-ref");
  auto r = b.restore(cp, "t-1");
  EXPECT_EQ(fingerprint(b.work), before);
  // Equal ref lists show that the refusal comes before a pre-restore ref is written, not just
  // before files change.
  EXPECT_EQ(b.store_git("for-each-ref"), refs);
  fs::permissions(b.work / "d" / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "checkpoint restore \"t-1\": restoring would delete directory \"d\", but \"d/locked\" "
            "can't be read: Permission denied");
}

void partial_check_out(Box& b) {
  make_file(b.work / "a.txt", "a1\n");
  make_file(b.work / "ro" / "f.txt", "v1\n");
  auto cp = b.open_store();
  ASSERT_TRUE(b.snapshot(cp, "t-1").ok());
  make_file(b.work / "ro" / "f.txt", "v2\n");
  // git can rewrite neither the file's folder entry nor add one there.
  fs::permissions(b.work / "ro", static_cast<fs::perms>(0555));
  auto r = b.restore(cp, "t-1");
  fs::permissions(b.work / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  const std::string saved = trimmed(b.store_git("rev-parse refs/qz/pre-restore/t-1"));
  EXPECT_THAT(
      r.error().to_string(),
      StartsWith("checkpoint restore \"t-1\": restore may be partially applied; the state before it is saved at "
                 "refs/qz/pre-restore/t-1 (" +
                 saved + "): git read-tree ("));
  EXPECT_THAT(r.error().to_string(), HasSubstr("unable to unlink old 'ro/f.txt'"));
  // The saved commit holds v2, the content from just before the restore, and not the v1 of the
  // checkpoint. That is what makes a half-applied restore recoverable.
  EXPECT_EQ(b.blob_at(saved, "ro/f.txt"), "v2\n");
}

const std::map<std::string, std::function<void(Box&)>>& scenarios() {
  // Scenarios are looked up by name because a name can travel to the child process in an
  // environment variable, and a function cannot.
  static const std::map<std::string, std::function<void(Box&)>> all{
      {"unreadable_file", unreadable_file},
      {"inaccessible_folder", inaccessible_folder},
      {"failed_add_without_unreadable_file", failed_add_without_unreadable_file},
      {"unreadable_folder_under_a_deleted_directory", unreadable_folder_under_a_deleted_directory},
      {"partial_check_out", partial_check_out},
  };
  return all;
}

void run_scenario(const std::string& name, const fs::path& box) {
  Box b(box);
  // at() throws for an unknown name, so a misspelled scenario fails the test instead of passing
  // without having run.
  scenarios().at(name)(b);
}

// Under root: this program again, as uid/gid 65534, running only the child test below.
void as_unprivileged(const std::string& name) {
  ScratchDir tmp;
  const fs::path box = tmp.path() / "box";
  fs::create_directories(box);
  // An ordinary user is already bound by file permissions, so no child is needed.
  if (::geteuid() != 0) {
    run_scenario(name, box);
    return;
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is missing: can't drop root to test unreadable files";
  // The unprivileged user must be able to pass through the scratch folder to reach the box. Only
  // the box itself changes owner.
  fs::permissions(tmp.path(), static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown(box.c_str(), kNobody, kNobody), 0);
  // The link is resolved here because /proc/self/exe, passed on as it stands, would name setpriv
  // by the time it is opened.
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  // --clear-groups drops root's supplementary groups, which could still grant access, and "--"
  // ends setpriv's own options. The filter selects only the child test, so the child does not
  // start children of its own.
  sys::Command cmd{"/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                    "--gtest_filter=CheckpointAsUnprivilegedChild.Scenario"},
                   box,
                   {{"QZ_CHECKPOINT_SCENARIO", name}, {"QZ_CHECKPOINT_BOX", box.native()}}};
  auto done = sys::run_command(cmd);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->exit_code, 0) << done->out << done->err;
  // The exit code alone is not enough: a skipped test also exits with 0, but then the summary
  // reports 0 passed tests instead of 1.
  EXPECT_THAT(done->out, HasSubstr("[  PASSED  ] 1 test.")) << done->out;
}

TEST(CheckpointUnprivileged, AnUnreadableFileIsRecordedAndTheRestCaptured) { as_unprivileged("unreadable_file"); }
TEST(CheckpointUnprivileged, TrackedFilesInAFolderWithoutSearchPermissionAreDropped) {
  as_unprivileged("inaccessible_folder");
}
TEST(CheckpointUnprivileged, AFailedAddWithNothingUnreadableFailsTheSnapshot) {
  as_unprivileged("failed_add_without_unreadable_file");
}
TEST(CheckpointUnprivileged, AnUnreadableFolderStopsARestoreBeforeItChangesAnything) {
  as_unprivileged("unreadable_folder_under_a_deleted_directory");
}
TEST(CheckpointUnprivileged, APartialCheckOutIsReportedWithTheSavedState) { as_unprivileged("partial_check_out"); }

TEST(CheckpointAsUnprivilegedChild, Scenario) {
  const char* name = std::getenv("QZ_CHECKPOINT_SCENARIO");
  const char* box = std::getenv("QZ_CHECKPOINT_BOX");
  // In an ordinary run of the whole program neither variable is set, and this test skips itself.
  if (name == nullptr || box == nullptr)
    GTEST_SKIP() << "runs only as the unprivileged child of CheckpointUnprivileged";
  // Root ignores the permission bits the scenarios set, so running them with uid 0 would prove
  // nothing.
  ASSERT_NE(::geteuid(), 0u);
  run_scenario(name, box);
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
