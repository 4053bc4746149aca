// The look at a work tree that lets a snapshot skip git: equal looks for an untouched tree, a different one
// after any change git would see, none where a look can prove nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "adapters/checkpoint/witness.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using std::chrono::system_clock;

constexpr auto kSettle = std::chrono::seconds(2);

class WitnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_file(root / "a.txt", "alpha\n");
    make_file(root / "dir" / "b.txt", "beta\n");
    make_file(root / "dir" / "deeper" / "c.txt", "gamma\n");
    fs::create_symlink("a.txt", root / "link");
    make_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
  }
  // A look that trusts every time (they all lie an hour before it).
  std::optional<Witness> look() { return look_at(root, system_clock::now() + std::chrono::hours(1), kSettle).witness; }

  ScratchDir tmp;
  fs::path root = tmp.path();
};

TEST_F(WitnessTest, AnyChangeGitWouldSeeChangesTheLook) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"same-size content with the old modification time put back",
       [](const fs::path& r) { rewrite_keeping_mtime(r / "a.txt", "ALPHA\n"); }},
      {"a new file deep down", [](const fs::path& r) { write_file(r / "dir" / "deeper" / "new", ""); }},
      {"an empty folder", [](const fs::path& r) { fs::create_directory(r / "dir" / "empty"); }},
      {"a removed file", [](const fs::path& r) { fs::remove(r / "dir" / "b.txt"); }},
      {"a renamed file", [](const fs::path& r) { fs::rename(r / "dir" / "b.txt", r / "dir" / "B.txt"); }},
      {"a mode", [](const fs::path& r) { fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"a link's target of the same length",
       [](const fs::path& r) {
         fs::remove(r / "link");
         fs::create_symlink("b.txt", r / "link");
       }},
      {"a file swapped for a link",
       [](const fs::path& r) {
         fs::remove(r / "dir" / "b.txt");
         fs::create_symlink("../a.txt", r / "dir" / "b.txt");
       }},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const fs::path r = scratch.path() / "ws";
    fs::copy(root, r, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto later = system_clock::now() + std::chrono::hours(1);
    const auto before = look_at(r, later, kSettle).witness;
    ASSERT_TRUE(before) << c.what;
    EXPECT_TRUE(before->settled) << c.what;
    EXPECT_EQ(look_at(r, later, kSettle).witness->entries, before->entries) << c.what;
    c.change(r);
    const auto after = look_at(r, later, kSettle).witness;
    ASSERT_TRUE(after) << c.what;
    EXPECT_NE(after->entries, before->entries) << c.what;
  }
}

TEST_F(WitnessTest, TheWorkTreesOwnRepositoryIsNotLookedAt) {
  const auto before = look();
  ASSERT_TRUE(before);
  make_file(root / ".git" / "objects" / "ab" / "cdef", "object\n");
  write_file(root / ".git" / "HEAD", "ref: refs/heads/other\n");
  EXPECT_EQ(look()->entries, before->entries);
}

TEST_F(WitnessTest, NoWitnessWhereALookProvesNothing) {
  // A nested repository: whether git enters it depends on what its .git holds, here or elsewhere.
  for (const bool gitfile : {false, true}) {
    ScratchDir scratch;
    const fs::path r = scratch.path();
    make_file(r / "a.txt");
    if (gitfile) make_file(r / "sub" / ".git", "gitdir: /elsewhere\n");
    else make_file(r / "sub" / ".git" / "HEAD", "ref: refs/heads/main\n");
    const auto looked = look_at(r, system_clock::now() + std::chrono::hours(1), kSettle);
    EXPECT_FALSE(looked.witness) << gitfile;
    EXPECT_FALSE(looked.too_big) << gitfile;
  }
  // More entries than a look may take: the root, a.txt, dir, dir/b.txt, dir/deeper, dir/deeper/c.txt, link.
  EXPECT_TRUE(look_at(root, system_clock::now(), kSettle, 7).witness);
  const auto big = look_at(root, system_clock::now(), kSettle, 6);
  EXPECT_FALSE(big.witness);
  EXPECT_TRUE(big.too_big);
  EXPECT_FALSE(look_at(root / "missing", system_clock::now(), kSettle).witness);
}

TEST_F(WitnessTest, FreshTimesAreNotSettled) {
  const auto now = look_at(root, system_clock::now(), kSettle).witness;
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->settled);
  // The same tree, the same entries: only whether they may be trusted differs.
  EXPECT_EQ(look()->entries, now->entries);
  EXPECT_TRUE(look()->settled);
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
