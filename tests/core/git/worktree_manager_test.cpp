/*
 * Drives WorktreeManager on real repositories: creating worktrees, listing them with a status,
 * refusing bad names and undoing a creation that fails half-way. The last two tests cover string
 * helpers that need no repository. A managed worktree lies under root in a folder for its
 * repository, with a JSON record in the .meta folder beside it. The tests compare that tree with
 * what git itself reports, since a failed call must leave both as they were. Many error texts are
 * compared word for word, so rewording a message breaks tests here.
 */
#include "core/worktree/manager.hpp"

#include <algorithm>

#include "core/git/git_fixture.hpp"
#include "common/umask_child.hpp"
#include "core/worktree/git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::worktree;
using qz::testing::sh;
using qz::testing::write;

// Keeps the managed root beside the repository, not inside it, so the manager's folders never show
// up as untracked files in repo.
class Worktrees : public qz::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // The temp path is resolved first because paths are compared as they stand, and one reached
    // through a symlink would differ from its real form. The folder itself is not made here.
    root = fs::canonical(tmp.path()) / "worktrees";
  }
  fs::path root;
  WorktreeManager manager() { return WorktreeManager(root); }
};

TEST_F(Worktrees, CreateNewBranchRecordsBaseAndListsIt) {
  auto m = manager();
  auto t = m.create_tracked(repo, "feature/login", std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The slash becomes a dash for the folder and the id, while the record below keeps the branch as
  // "feature/login".
  EXPECT_EQ(t->info.id, "repo/feature-login");
  EXPECT_EQ(t->info.path, root / "repo" / "feature-login");
  EXPECT_EQ(t->info.base_ref, "main");
  // Set only when the call made the branch, so a caller can tell a new branch from one that was
  // there before. Its value is the commit the branch started at.
  ASSERT_TRUE(t->created_branch_head.has_value());
  EXPECT_EQ(*t->created_branch_head, git("rev-parse main"));
  auto meta = qz::testing::read_file(root / "repo/.meta/feature-login.json");
  // Only the start and the end of the record are compared, because the time between them differs
  // on each run.
  EXPECT_TRUE(
      meta.starts_with("{\n  \"branch\": \"feature/login\",\n  \"base_ref\": \"main\",\n  \"created_at_ms\": "));
  EXPECT_TRUE(meta.ends_with("\n}"));

  // An existing branch: no created head.
  git("branch other");
  auto o = m.create_tracked(repo, "other", std::string("main"));
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  EXPECT_FALSE(o->created_branch_head.has_value());

  write(root / "repo/other/new.txt", "x");
  // Made by git directly and outside root, so the scoped listing gives two entries and the full
  // one three. The repository's own checkout, which git also lists, is in neither.
  git("worktree add -q --detach " + (tmp / "detached").native());
  auto scoped = m.list_scoped(repo, false);
  ASSERT_TRUE(scoped.ok()) << scoped.error().to_string();
  ASSERT_EQ(scoped->size(), 2u);
  auto by_branch = [](const std::vector<WorktreeInfo>& v, const std::string& b) {
    return *std::find_if(v.begin(), v.end(), [&](const auto& w) { return w.branch == b; });
  };
  EXPECT_EQ(by_branch(*scoped, "feature/login").status, WorktreeStatus::active);
  EXPECT_EQ(by_branch(*scoped, "other").status, WorktreeStatus::dirty);
  auto all = m.list_scoped(repo, true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  auto detached = std::find_if(all->begin(), all->end(), [](const auto& w) { return w.branch == "HEAD"; });
  ASSERT_NE(detached, all->end());
  // Outside root there is no repository and folder pair to name it by, so the full path is the id.
  EXPECT_EQ(detached->id, (tmp / "detached").native());
  EXPECT_EQ(detached->base_ref, "main");

  // Deleted by hand: missing. Broken metadata: the main branch as base.
  fs::remove_all(root / "repo/feature-login");
  write(root / "repo/.meta/other.json", "{}");
  auto again = m.list_scoped(repo, false);
  ASSERT_TRUE(again.ok());
  // git keeps a worktree registered after its folder is deleted by hand, which is why the entry is
  // still listed.
  EXPECT_EQ(by_branch(*again, "feature/login").status, WorktreeStatus::missing);
  EXPECT_EQ(by_branch(*again, "other").base_ref, "main");
}

TEST_F(Worktrees, FoldersUnderTheDataDirArePrivateWhateverTheUmask) {
  // The umask belongs to the whole process, so it is changed in a child. Under 022 a plain mkdir
  // would give 0777 less 022, that is 0755, and others could read the folders. The mode reports
  // are joined, so an empty string means all three are right.
  std::string failures = qz::testing::in_child_with_umask(022, [&] {
    auto t = manager().create_tracked(repo, "feature/x", std::nullopt);
    if (!t.ok()) return t.error().to_string();
    return qz::testing::expect_mode(root, 0700) + qz::testing::expect_mode(root / "repo", 0700) +
           qz::testing::expect_mode(root / "repo" / ".meta", 0700);
  });
  EXPECT_EQ(failures, "");
}

TEST_F(Worktrees, SanitisedNameCollisionFailsWithoutCreatingABranch) {
  auto m = manager();
  ASSERT_TRUE(m.create_tracked(repo, "a/b", std::nullopt).ok());
  // "a/b" and "a-b" both become the folder "a-b". The second call has to notice this before git
  // makes its branch, or the branch would stay behind.
  auto r = m.create_tracked(repo, "a-b", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "worktree path already exists: " + (root / "repo/a-b").native());
  EXPECT_EQ(git("branch --list a-b"), "");
}

TEST_F(Worktrees, BadBranchNamesAreRefusedBeforeGit) {
  auto m = manager();
  struct Case {
    std::string name, error;
  };
  // A row with an empty error only has to be refused. The message for "a..b" carries the words of
  // git's own name check. The last row passes its length, 3, because the bare literal would stop
  // at the NUL and leave "x", a valid name.
  for (const auto& c : std::vector<Case>{
           {"", "branch must not be empty"},
           {"-x", "branch must not start with '-' (would be parsed as a git flag): \"-x\""},
           {"a//b", "branch name must not contain empty, '.', '..' or dot-leading path components: \"a//b\""},
           {"a/", ""},
           {"/a", ""},
           {"a/.hidden", ""},
           {"a/../b", ""},
           {".", ""},
           {"a..b", "invalid branch name 'a..b': fatal: 'a..b' is not a valid branch name"},
           {std::string("x\0y", 3), "branch must not contain a NUL byte: \"x\\u{0}y\""}}) {
    auto r = m.create_tracked(repo, c.name, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.error.empty()) { EXPECT_EQ(r.error().to_string(), c.error); }
  }
  // Only a leading dot in a component is refused; one inside is fine.
  EXPECT_TRUE(m.create_tracked(repo, "a.b", std::nullopt).ok());
  auto bad_base = m.create_tracked(repo, "x", std::string("nope"));
  ASSERT_FALSE(bad_base.ok());
  EXPECT_TRUE(bad_base.error().to_string().starts_with("base_ref 'nope' does not resolve to a commit: "));
  // The length 6 keeps the NUL and the "x". Without it the base would be plain "main" and the call
  // would succeed.
  auto nul_base = m.create_tracked(repo, "y", std::string("main\0x", 6));
  ASSERT_FALSE(nul_base.ok());
  EXPECT_EQ(nul_base.error().to_string(), "base_ref must not contain a NUL byte: \"main\\u{0}x\"");
  EXPECT_EQ(git("branch --list x y"), "") << "nothing was created for a refused name";

  // "@{-1}" is git's name for the branch checked out before: it must not bring back a deleted one.
  git("checkout -q -b gone && git checkout -q main && git branch -D -q gone");
  // HEAD's reflog still names "gone" as the branch before main, so git can expand this form
  // although the ref is deleted.
  auto previous = m.create_tracked(repo, "@{-1}", std::nullopt);
  ASSERT_FALSE(previous.ok());
  EXPECT_EQ(previous.error().to_string(), "invalid branch name '@{-1}': it stands for the branch 'gone'");
  EXPECT_EQ(git("branch --list gone"), "");
}

TEST_F(Worktrees, FailedMetadataWriteRollsBackWorktreeAndNewBranch) {
  auto m = manager();
  fs::create_directories(root / "repo/.meta/feat.json");  // a folder where the record must go
  auto r = m.create_tracked(repo, "feat", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("writing worktree metadata ")) << r.error().to_string();
  EXPECT_FALSE(fs::exists(root / "repo/feat"));
  EXPECT_EQ(git("branch --list feat"), "");
  // The one entry left is the repository's own checkout. grep exits with 1 when it counts nothing,
  // and "|| true" keeps that from failing the helper's exit check.
  EXPECT_EQ(git("worktree list --porcelain | grep -c '^worktree' || true"), "1");
}

// git makes a new branch before the worktree's checkout and keeps it when the checkout fails.
TEST_F(Worktrees, AFailedCheckoutLeavesNoBranchItMadeAndKeepsTheUsers) {
  auto m = manager();
  write(repo / ".gitattributes", "a.txt filter=broken\n");
  // Committed, because a new worktree is checked out from the commit and would not see a file that
  // lies only in repo.
  git("add .gitattributes");
  git("commit -qm attributes");
  git("config filter.broken.smudge false");
  // Without "required", git would pass over the failing smudge command and check a.txt out
  // unfiltered, and nothing would fail.
  git("config filter.broken.required true");
  git("branch theirs");
  for (const char* branch : {"made", "theirs"}) {
    auto r = m.create_tracked(repo, branch, std::nullopt);
    ASSERT_FALSE(r.ok()) << branch;
    EXPECT_FALSE(fs::exists(root / "repo" / branch)) << branch;
  }
  EXPECT_EQ(git("branch --list made"), "");
  EXPECT_NE(git("branch --list theirs"), "");
  EXPECT_EQ(git("worktree list --porcelain | grep -c '^worktree' || true"), "1");
}

TEST_F(Worktrees, RollbackKeepsABranchThatMoved) {
  auto m = manager();
  git("branch moved");
  std::string old = git("rev-parse moved");
  git("commit -q --allow-empty -m more");
  git("update-ref refs/heads/moved HEAD");
  // The branch is deleted only while it still points at the given commit. Here it has moved from
  // old to the new HEAD, so deleting it could drop work the caller doesn't know of.
  EXPECT_FALSE(m.delete_branch_at(repo, "moved", old).ok());
  EXPECT_EQ(git("rev-parse moved"), git("rev-parse HEAD"));
  EXPECT_TRUE(m.delete_branch_at(repo, "moved", git("rev-parse HEAD")).ok());
  EXPECT_EQ(git("branch --list moved"), "");
}

// Listing reads each worktree's status; git's status would rewrite a stale index under its lock, and the
// user's or an agent's own git command would fail meanwhile. The daemon's reads leave the index alone.
TEST_F(Worktrees, ListingLeavesAStaleIndexAsItWas) {
  auto m = manager();
  auto t = m.create_tracked(repo, "feat", std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // A linked worktree's index lies in the repository's git folder, not in the worktree, so git is
  // asked for its path.
  const fs::path index = fs::path(git("rev-parse --path-format=absolute --git-path index", t->info.path));
  sh(t->info.path, "touch -d '2001-01-01' a.txt");  // same content, other stat data: the index is stale
  const std::string before = qz::testing::read_file(index);
  auto listed = m.list_scoped(repo, true);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(qz::testing::read_file(index), before);
  EXPECT_EQ(git("status --porcelain", t->info.path), "");  // git itself refreshes it, as before
  // Proves that the index really was stale: had it been fresh, the listing would have passed the
  // check above without showing anything. git's status must therefore run after the listing.
  EXPECT_NE(qz::testing::read_file(index), before);
}

TEST(ParseWorktreeList, EntriesFlagsAndLastEntryWithoutBlankLine) {
  // Covers CRLF line ends, a run of blank lines, which must not add an empty entry, and a last
  // entry that only the end of the text closes.
  auto e = parse_worktree_list("worktree /r\nHEAD abc\nbranch refs/heads/main\n\n"
                               "worktree /r/x\r\nHEAD def\r\nbranch refs/remotes/origin/x\r\nprunable gitdir file "
                               "points to non-existent location\n\n\n"
                               "worktree /r/y\nHEAD 123\ndetached");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].branch, "main");
  EXPECT_EQ(e[1].path, "/r/x");
  // Only refs/heads/ names a local branch; a ref under refs/remotes/ gives none.
  EXPECT_FALSE(e[1].branch.has_value());
  EXPECT_TRUE(e[1].prunable);
  EXPECT_EQ(e[2].head, "123");
  EXPECT_FALSE(e[2].prunable);
}

TEST(WorktreeHelpers, NamesAndSuffixes) {
  EXPECT_EQ(dir_name_for("feature/login"), "feature-login");
  // The accented letter is two bytes but gives a single dash; "_" and "." stay.
  EXPECT_EQ(dir_name_for("caf\xC3\xA9_x.y"), "caf-_x.y");
  EXPECT_EQ(short_branch_name("refs/heads/main"), "main");
  // The bare prefix leaves an empty name, while a name without the prefix, as in the next line,
  // comes back unchanged.
  EXPECT_EQ(short_branch_name("refs/heads/"), "");
  EXPECT_EQ(short_branch_name("origin/main"), "origin/main");
  EXPECT_NE(unique_suffix(), unique_suffix());
}

}  // namespace
