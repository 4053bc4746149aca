#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/git/git_fixture.hpp"
#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "sys/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::worktree;
using qz::testing::sh;
using qz::testing::write;

using PathStatuses = std::vector<std::pair<std::string, std::string>>;

PathStatuses paths_and_statuses(const std::vector<FileDiff>& diffs) {
  PathStatuses out;
  for (const auto& f : diffs) out.emplace_back(f.path, f.status);
  return out;
}

class WorktreeOps : public qz::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    root = fs::canonical(tmp.path()) / "worktrees";
  }
  fs::path make(const std::string& branch) {
    auto t = WorktreeManager(root).create_tracked(repo, branch, std::nullopt);
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return t.ok() ? t->info.path : fs::path();
  }
  // `wt` and the checked-out branch each change their own line of a.txt, so a merge of the two runs git's
  // merge of that file (and so a merge driver set with merge_a_txt_with).
  void change_a_txt_on_both_sides(const fs::path& wt) {
    sh(wt, "printf 'w\\none\\n' > a.txt && git commit -qam w");
    sh(repo, "printf 'one\\nm\\n' > a.txt && git commit -qam m");
  }
  // git merges a.txt with `driver`, a merge driver's command line (%A %O %B as git passes them).
  void merge_a_txt_with(const std::string& driver) {
    write(repo / ".git/info/attributes", "a.txt merge=test\n");
    git("config merge.test.driver '" + driver + "'");
  }
  fs::path root;
};

TEST_F(WorktreeOps, DiffCoversCommittedUncommittedRenamedAndUntrackedSortedByPath) {
  auto m = WorktreeManager(root);
  write(repo / "moved-from.txt", "line1\nline2\nline3\nline4\nline5\n");
  write(repo / "z.txt", "z\n");
  git("add -A && git commit -qm more");
  auto wt = make("work");
  EXPECT_TRUE(m.diff_vs_base(wt, "main")->empty());

  sh(wt, "git mv moved-from.txt renamed.txt && echo two >> a.txt && git commit -qam c1 && echo three >> a.txt");
  write(wt / "b-untracked.txt", "new\n");
  write(wt / ".gitignore", "*.log\n");
  write(wt / "ignored.log", "x\n");
  sh(wt, "git rm -q z.txt");
  auto d = m.diff_vs_base(wt, "main");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(paths_and_statuses(*d),
            (PathStatuses{
                {".gitignore", "A"}, {"a.txt", "M"}, {"b-untracked.txt", "A"}, {"renamed.txt", "R"}, {"z.txt", "D"}}));
  const auto& a = (*d)[1].unified;
  EXPECT_TRUE(a.starts_with("diff --git a/a.txt b/a.txt\n"));
  EXPECT_NE(a.find("+two\n+three\n"), std::string::npos);
  EXPECT_NE((*d)[3].unified.find("rename from moved-from.txt\nrename to renamed.txt\n"), std::string::npos);
  EXPECT_NE((*d)[2].unified.find("+++ b/b-untracked.txt\n@@ -0,0 +1 @@\n+new\n"), std::string::npos);

  auto bad = m.diff_vs_base(wt, "nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().to_string().starts_with("base_ref 'nope' does not resolve to a commit"));
}

TEST_F(WorktreeOps, DiffNamesFilesAsTheyAreAndKeepsATypeChangeWhole) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  write(wt / "caf\u00e9.txt", "c\n");
  write(wt / "tab\tname.txt", "t\n");
  sh(wt, "git add -A && git commit -qm names && rm a.txt && ln -s b.txt a.txt");
  auto d = m.diff_vs_base(wt, "main");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(paths_and_statuses(*d), (PathStatuses{{"a.txt", "M"}, {"caf\u00e9.txt", "A"}, {"tab\tname.txt", "A"}}));
  // The link's patch holds both halves: the file's removal and the link's addition.
  EXPECT_NE((*d)[0].unified.find("deleted file mode 100644"), std::string::npos) << (*d)[0].unified;
  EXPECT_NE((*d)[0].unified.find("new file mode 120000"), std::string::npos) << (*d)[0].unified;
}

TEST_F(WorktreeOps, AnUntrackedFileWhoseNameIsNotUtf8IsInTheDiff) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  write(wt / "\xff\xfe.txt", "odd\n");
  auto d = m.diff_vs_base(wt, "main");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_EQ(paths_and_statuses(*d), (PathStatuses{{"\uFFFD\uFFFD.txt", "A"}}));
  EXPECT_NE((*d)[0].unified.find("+odd\n"), std::string::npos) << (*d)[0].unified;
}

// Untracked files are diffed in one git run over an index of our own: each file's patch has the bytes a diff
// of that file alone against /dev/null gives, whatever its name, type or mode, and the worktree's own index
// is left as it was.
TEST_F(WorktreeOps, UntrackedFilesGetTheirOwnPatchesFromOneRun) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  const std::vector<std::string> names = {":(glob)*",  "-dash",        "empty",  "exec.sh", "link",
                                          "new\nline", "sub/deep.txt", "sp ace", "z*"};
  for (const auto& n : names) {
    if (n == "link" || n == "empty") continue;
    write(wt / n, "content of " + n + "\n");
  }
  write(wt / "empty", "");
  fs::create_symlink("exec.sh", wt / "link");
  fs::permissions(wt / "exec.sh", fs::perms::owner_exec, fs::perm_options::add);
  const fs::path index = fs::path(qz::testing::sh_trim(wt, "git rev-parse --absolute-git-dir")) / "index";
  const std::string index_bytes = qz::testing::read_file(index);

  auto d = m.diff_vs_base(wt, "main");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_EQ(d->size(), names.size());
  for (const auto& f : *d) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.status, "A");
    const auto alone = sh(wt, "git diff --no-ext-diff --no-color --no-index -U10 -- /dev/null '" + f.path + "'; true");
    EXPECT_EQ(f.unified, alone);
  }
  EXPECT_EQ(qz::testing::read_file(index), index_bytes);
}

TEST_F(WorktreeOps, MergeInPlaceWhenMainCheckoutIsCleanOnBase) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "echo w > w.txt && git add w.txt && git commit -qm w");
  auto r = m.merge_to_base(repo, "work", "refs/heads/main");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->merged.has_value());
  EXPECT_EQ(*r->merged, git("rev-parse HEAD"));
  EXPECT_TRUE(fs::exists(repo / "w.txt"));
  EXPECT_FALSE(fs::exists(root / ".merge-tmp") && !fs::is_empty(root / ".merge-tmp"));
}

TEST_F(WorktreeOps, MergeThroughTempWorktreeLeavesTheUsersCheckoutAlone) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "echo w > w.txt && git add w.txt && git commit -qm w");
  git("checkout -q -b elsewhere");
  write(repo / "dirty.txt", "mine\n");
  std::string before = git("rev-parse main");
  auto r = m.merge_to_base(repo, "work", "main");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->merged.has_value());
  EXPECT_EQ(git("rev-parse main"), *r->merged);
  EXPECT_EQ(git("rev-parse " + *r->merged + "^1"), before);
  EXPECT_EQ(git("rev-parse --abbrev-ref HEAD"), "elsewhere");
  EXPECT_FALSE(fs::exists(repo / "w.txt"));
  EXPECT_EQ(git("status --porcelain"), "?? dirty.txt");
  EXPECT_TRUE(fs::is_empty(root / ".merge-tmp"));
  EXPECT_EQ(git("worktree list --porcelain | grep -c merge-tmp || true"), "0");
}

// Moving a branch under a checkout that has it out leaves that checkout's index behind its branch, and its
// next commit would undo the merge: such a merge is refused and changes nothing.
TEST_F(WorktreeOps, ABaseBranchACheckoutHasOutIsNotMovedUnderIt) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "echo w > w.txt && git add w.txt && git commit -qm w");
  const std::string before = git("rev-parse main");

  write(repo / "dirty.txt", "mine\n");
  auto dirty = m.merge_to_base(repo, "work", "main");
  ASSERT_FALSE(dirty.ok());
  EXPECT_EQ(dirty.error().to_string(), "base branch 'main' is checked out at " + repo.native() +
                                           " with local changes; commit or stash them and merge again");
  EXPECT_EQ(git("status --porcelain"), "?? dirty.txt");

  fs::remove(repo / "dirty.txt");
  git("checkout -q -b elsewhere");
  const fs::path other = fs::canonical(tmp.path()) / "other";
  git("worktree add -q " + other.native() + " main");
  auto linked = m.merge_to_base(repo, "work", "refs/heads/main");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().to_string(), "base branch 'main' is checked out in the worktree at " + other.native() +
                                            "; switch that worktree to another branch and merge again");
  EXPECT_EQ(git("rev-parse main"), before);
  EXPECT_EQ(git("status --porcelain", other), "");
  EXPECT_FALSE(fs::exists(root / ".merge-tmp") && !fs::is_empty(root / ".merge-tmp"));
}

TEST_F(WorktreeOps, ConflictsAreAbortedAndListedAndNonBranchBaseRefused) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "echo theirs > a.txt && echo theirs > 'f\u00e9 b.txt' && git add -A && git commit -qm w");
  sh(repo, "echo ours > a.txt && echo ours > 'f\u00e9 b.txt' && git add -A && git commit -qm m");
  const std::vector<std::string> conflicts{"a.txt", "f\u00e9 b.txt"};
  auto in_place = m.merge_to_base(repo, "work", "main");
  ASSERT_TRUE(in_place.ok()) << in_place.error().to_string();
  EXPECT_EQ(in_place->conflicts, conflicts);
  EXPECT_FALSE(fs::exists(repo / ".git/MERGE_HEAD"));

  git("checkout -q -b elsewhere");
  auto via_temp = m.merge_to_base(repo, "work", "main");
  ASSERT_TRUE(via_temp.ok()) << via_temp.error().to_string();
  EXPECT_EQ(via_temp->conflicts, conflicts);
  EXPECT_TRUE(fs::is_empty(root / ".merge-tmp"));

  git("tag v1 main");
  auto tag = m.merge_to_base(repo, "work", "v1");
  ASSERT_FALSE(tag.ok());
  EXPECT_EQ(tag.error().to_string(),
            "base_ref 'v1' is not a local branch (resolved to refs/tags/v1); refusing to fast-forward a non-branch "
            "ref via the temp-worktree merge path");
}

// A merge or a rebase the user has under way on the base branch: the merge leaves it to them.
TEST_F(WorktreeOps, TheUsersMergeOrRebaseUnderWayIsLeftAlone) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "echo w > w.txt && git add w.txt && git commit -qm w");

  // A merge left unconcluded, its result so far equal to HEAD: the checkout looks clean, and merging there
  // would end by aborting the user's merge.
  sh(repo, "git checkout -q -b side && echo side > a.txt && git commit -qam side && git checkout -q main && "
           "echo main > a.txt && git commit -qam main");
  sh(repo, "git merge side >/dev/null 2>&1; git checkout --ours a.txt && git add a.txt");
  ASSERT_EQ(git("status --porcelain"), "");
  const std::string pending = git("rev-parse MERGE_HEAD");
  auto r = m.merge_to_base(repo, "work", "main");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "base branch 'main' is checked out at " + repo.native() +
                                       " in the middle of a merge; conclude or abort it and merge again");
  EXPECT_EQ(git("rev-parse MERGE_HEAD"), pending);
  sh(repo, "git merge --abort");

  // A rebase: git lists the checkout as detached, yet the rebase ends by moving its branch.
  sh(repo, "echo 1 > one.txt && git add one.txt && git commit -qm one && "
           "GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git rebase -q -i HEAD~1");
  const std::string main_before = git("rev-parse main");
  r = m.merge_to_base(repo, "work", "main");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "base branch 'main' is being rebased at " + repo.native() + "; finish or abort that and merge again");
  EXPECT_EQ(git("rev-parse main"), main_before);
  sh(repo, "GIT_EDITOR=true git rebase --continue");
  EXPECT_EQ(git("rev-parse --abbrev-ref HEAD"), "main");
}

// Merges into one repository from two threads, one conflicting and one clean, each get their own outcome.
TEST_F(WorktreeOps, ConcurrentMergesIntoOneRepositoryKeepTheirOwnOutcomes) {
  auto m = WorktreeManager(root);
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    sh(repo, "git worktree add -q -b c" + n + " ../tmp-c main && cd ../tmp-c && echo c" + n +
                 " > a.txt && git commit -qam c && cd ../repo && git worktree remove ../tmp-c");
    sh(repo, "git worktree add -q -b d" + n + " ../tmp-d main && cd ../tmp-d && echo d > d" + n +
                 ".txt && git add . && git commit -qm d && cd ../repo && git worktree remove ../tmp-d");
    sh(repo, "echo m" + n + " > a.txt && git commit -qam m");
    qz::Result<MergeOutcome> conflicting = qz::Error("not run"), clean = qz::Error("not run");
    std::thread a([&] { conflicting = m.merge_to_base(repo, "c" + n, "main"); });
    std::thread b([&] { clean = m.merge_to_base(repo, "d" + n, "main"); });
    a.join();
    b.join();
    ASSERT_TRUE(conflicting.ok()) << conflicting.error().to_string();
    EXPECT_EQ(conflicting->conflicts, std::vector<std::string>{"a.txt"}) << "round " << n;
    ASSERT_TRUE(clean.ok()) << clean.error().to_string();
    EXPECT_TRUE(clean->merged.has_value()) << "round " << n;
    EXPECT_EQ(git("status --porcelain"), "");
    EXPECT_FALSE(fs::exists(repo / ".git/MERGE_HEAD"));
    sh(repo, "git merge-base --is-ancestor d" + n + " main");
  }
}

// Someone moves the base while the merge runs (here a merge driver does it): the base keeps their commit
// and the merge reports the failure instead of dropping it.
TEST_F(WorktreeOps, BaseMovedDuringTempMergeIsNotOverwritten) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  change_a_txt_on_both_sides(wt);
  std::string meanwhile = git("commit-tree -p main -m meanwhile main^{tree}");
  merge_a_txt_with("git --git-dir=" + (repo / ".git").native() + " update-ref refs/heads/main " + meanwhile +
                   " && git merge-file %A %O %B");
  git("checkout -q -b elsewhere");
  auto r = m.merge_to_base(repo, "work", "main");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("fast-forwarding refs/heads/main to merge commit: "))
      << r.error().to_string();
  EXPECT_EQ(git("rev-parse main"), meanwhile);
  EXPECT_TRUE(fs::is_empty(root / ".merge-tmp"));
}

// A worktree made on the base while a merge moves it (here the merge driver waits for it) would hold the
// base's old tree under its new tip: its next commit would quietly undo the merge. It is made after the merge.
TEST_F(WorktreeOps, AWorktreeOfTheBaseMadeDuringAMergeHoldsTheMergedTree) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  git("checkout -q -b rel");
  change_a_txt_on_both_sides(wt);
  git("checkout -q main");
  const fs::path started = tmp / "merge-started";
  merge_a_txt_with("touch " + started.native() + " && sleep 1 && git merge-file %A %O %B");
  qz::Result<MergeOutcome> merged = qz::Error("not run");
  std::thread merging([&] { merged = m.merge_to_base(repo, "work", "rel"); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto made = m.create_tracked(repo, "rel", std::nullopt);
  merging.join();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(git("rev-parse HEAD", made->info.path), *merged->merged);
  EXPECT_EQ(git("status --porcelain", made->info.path), "");
  EXPECT_EQ(qz::testing::read_file(made->info.path / "a.txt"), "w\none\nm\n");
}

// The daemon killed while git merges in the user's checkout: git carries on to its end instead of dying
// half-way on the report it writes to us (changed files, no merge to abort, the branch not moved).
TEST_F(WorktreeOps, AMergeInTheUsersCheckoutOutlivesTheDaemon) {
  auto wt = make("work");
  change_a_txt_on_both_sides(wt);
  const std::string before = git("rev-parse main");
  const fs::path started = tmp / "merge-started", done = tmp / "merge-done";
  merge_a_txt_with("touch " + started.native() + " && sleep 0.5 && git merge-file %A %O %B; r=$?; touch " +
                   done.native() + "; exit $r");
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    (void)WorktreeManager(root).merge_to_base(repo, "work", "main");
    ::_exit(0);
  }
  auto wait_until = [](auto ready, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  wait_until([&] { return fs::exists(started); }, std::chrono::seconds(20));
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  // git, orphaned, goes on by itself: wait for its commit (or, without it, for the time it would take).
  wait_until([&] { return fs::exists(done); }, std::chrono::seconds(20));
  wait_until([&] { return git("rev-parse main") != before; }, std::chrono::seconds(5));
  EXPECT_NE(git("rev-parse main"), before);
  EXPECT_EQ(git("rev-parse main^2"), git("rev-parse work"));
  EXPECT_EQ(git("status --porcelain"), "");
}

// git would take a tag (or HEAD, for "@") of the branch's name before the branch: the merge is refused, main
// stays where it was.
TEST_F(WorktreeOps, ANameThatGitReadsAsAnotherRefIsNotMerged) {
  auto m = WorktreeManager(root);
  for (const std::string name : {"v1", "@"}) {
    auto wt = make(name);
    sh(wt, "echo work > w-" + std::to_string(name.size()) + ".txt && git add . && git commit -qm work");
    if (name == "v1") git("tag v1 " + git("commit-tree -m other main^{tree}"));
    const std::string before = git("rev-parse main");
    auto r = m.merge_to_base(repo, name, "main");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(
        r.error().to_string(),
        "'" + name +
            "' names another ref before the branch (a tag, the stash or HEAD); rename the branch and merge again");
    EXPECT_EQ(git("rev-parse main"), before);
  }
  // A plain branch still merges.
  auto wt = make("plain");
  sh(wt, "echo p > p.txt && git add . && git commit -qm p");
  auto merged = m.merge_to_base(repo, "plain", "main");
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_TRUE(merged->merged.has_value());
  EXPECT_EQ(git("log -1 --format=%s main"), "Merge branch 'plain'");
}

TEST_F(WorktreeOps, UnrelatedHistoryIsAMergeFailure) {
  auto m = WorktreeManager(root);
  sh(repo, "git checkout -q --orphan lone && git rm -qrf . && echo l > l.txt && git add l.txt && git commit -qm l && "
           "git checkout -q main");
  auto r = m.merge_to_base(repo, "lone", "main");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "git merge failed: fatal: refusing to merge unrelated histories");
}

TEST_F(WorktreeOps, SaveUncommittedLeavesStatusUnchanged) {
  auto m = WorktreeManager(root);
  write(repo / "gone.txt", "g\n");
  git("add gone.txt && git commit -qm g");
  auto wt = make("work");
  sh(wt, "echo more >> a.txt && rm gone.txt && echo n > new.txt && echo s > staged.txt && git add staged.txt");
  std::string before = git("status --porcelain", wt);
  std::string index_before = git("ls-files -s", wt);
  auto name = m.save_uncommitted(wt);
  ASSERT_TRUE(name.ok()) << name.error().to_string();
  EXPECT_TRUE(name->starts_with("quillory/uncommitted-"));
  EXPECT_EQ(name->size(), std::string("quillory/uncommitted-").size() + 12);
  EXPECT_EQ(git("status --porcelain", wt), before);
  EXPECT_EQ(git("ls-files -s", wt), index_before);
  EXPECT_EQ(git("rev-parse " + *name + "^"), git("rev-parse HEAD", wt));
  EXPECT_EQ(git("ls-tree --name-only " + *name), "a.txt\nnew.txt\nstaged.txt");
  EXPECT_EQ(git("show " + *name + ":a.txt"), "one\nmore");

  auto clean = m.save_uncommitted(repo);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(git("rev-parse " + *clean + "^{tree}"), git("rev-parse HEAD^{tree}"));
}

// A repository inside the worktree would be saved as a bare pointer to its commit, its own history and
// changes left in a folder the removal then deletes: the save refuses, and the worktree is kept.
TEST_F(WorktreeOps, SaveRefusesAWorktreeHoldingARepositoryOfItsOwn) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  sh(wt, "git init -q nested && cd nested && echo n > n.txt && git add n.txt && git commit -qm nested && "
         "echo wip > wip.txt");
  const std::string branches = git("branch --list 'quillory/*'");
  auto r = m.save_uncommitted(wt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "saving uncommitted changes in " + wt.native() +
                                       ": nested is a repository of its own, whose work a saved commit cannot hold");
  EXPECT_EQ(git("branch --list 'quillory/*'"), branches);
  // Whatever its name: one that isn't UTF-8 is found as well.
  fs::rename(wt / "nested", wt / "n\xff");
  auto odd = m.save_uncommitted(wt);
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().to_string().find(": n\uFFFD is a repository of its own"), std::string::npos)
      << odd.error().to_string();
  fs::rename(wt / "n\xff", wt / "nested");

  // A folder that was a repository's once but holds none now is saved like any other.
  fs::remove_all(wt / "nested/.git");
  auto saved = m.save_uncommitted(wt);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(git("ls-tree -r --name-only " + *saved + " nested"), "nested/n.txt\nnested/wip.txt");
}

TEST_F(WorktreeOps, RemoveKeepsDetachedCommitsAndFindsPathsByNormalForm) {
  auto m = WorktreeManager(root);
  auto wt = make("work");
  fs::create_symlink(root, tmp / "link");
  ASSERT_TRUE(m.remove(repo, tmp / "link" / "repo" / "work" / "", false).ok());
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(root / "repo/.meta/work.json"));
  EXPECT_EQ(m.remove(repo, wt, false).error().to_string(), "worktree is no longer registered");

  auto d1 = tmp / "d1", d2 = tmp / "d2";
  git("worktree add -q --detach " + d1.native());
  git("worktree add -q --detach " + d2.native());
  sh(d1, "git commit -q --allow-empty -m detached-work");
  std::string head = git("rev-parse HEAD", d1);
  ASSERT_TRUE(m.remove(repo, d1, false).ok());
  EXPECT_EQ(git("rev-parse refs/heads/quillory/saved-worktree-" + head), head);

  // Same commit again: the ref is already right. Another commit under that name: refused.
  git("worktree add -q --detach " + d1.native() + " " + head);
  ASSERT_TRUE(m.remove(repo, d1, false).ok());
  std::string main_head = git("rev-parse HEAD", d2);
  git("update-ref refs/heads/quillory/saved-worktree-" + main_head + " " + head);
  auto refused = m.remove(repo, d2, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "recovery branch refs/heads/quillory/saved-worktree-" + main_head +
                                             " already points to different work; refusing removal");
  EXPECT_TRUE(fs::exists(d2));

  // Deleted by hand but still registered: forced without being asked.
  auto wt2 = make("other");
  write(wt2 / "untracked.txt", "x");
  EXPECT_FALSE(m.remove(repo, wt2, false).ok());
  fs::remove_all(wt2);
  EXPECT_TRUE(m.remove(repo, wt2, false).ok());

  // A removal cut short: git had deleted the `.git` link and part of the folder. What is left goes, with
  // the registration; a folder outside our root is not ours to delete.
  auto wt3 = make("cut");
  fs::remove(wt3 / ".git");
  fs::remove(wt3 / "a.txt");
  ASSERT_TRUE(m.remove(repo, wt3, false).ok());
  EXPECT_FALSE(fs::exists(wt3));
  EXPECT_EQ(git("worktree list --porcelain").find(wt3.native()), std::string::npos);
  auto d3 = tmp / "d3";
  git("worktree add -q -b outside " + d3.native());
  fs::remove(d3 / ".git");
  EXPECT_FALSE(m.remove(repo, d3, false).ok());
  EXPECT_TRUE(fs::exists(d3 / "a.txt"));
}

TEST_F(WorktreeOps, IgnoredPathsTravelWholeAndInBulk) {
  using qz::core::checkout::ignored_paths;
  write(repo / ".gitignore", "*.log\nbuild/\n");
  EXPECT_TRUE(ignored_paths(repo, {})->empty());
  std::set<std::string> paths = {"keep.txt", "x.log", "build/out", "new\nline.log"};
  // Enough paths that git's output fills the pipe before it has read all input.
  for (int i = 0; i < 20000; ++i) paths.insert("deep/folder/name/file-" + std::to_string(i) + ".log");
  auto r = ignored_paths(repo, paths);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), paths.size() - 1);
  EXPECT_TRUE(r->contains("new\nline.log"));
  EXPECT_FALSE(r->contains("keep.txt"));
  auto not_repo = ignored_paths(tmp.path(), {"x.log"});
  ASSERT_TRUE(not_repo.ok());
  EXPECT_TRUE(not_repo->empty());
}

// What git never read was never checked: a git that ends normally without reading every path fails the
// check, and so does output that could not be read. (A git that fails on its own, say outside a repository,
// ignores nothing, whether or not it read the paths first.)
TEST_F(WorktreeOps, IgnoredPathsFailWhenThePathsOrTheAnswerDoNotGetThrough) {
  using qz::core::checkout::ignored_paths;
  std::set<std::string> paths;
  // More than a pipe holds, so the input cannot all be written before git is gone.
  for (int i = 0; i < 20000; ++i) paths.insert("deep/folder/name/file-" + std::to_string(i) + ".log");
  {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    qz::testing::ScopedEnv path("PATH", (bin.native() + ":" + std::getenv("PATH")).c_str());
    for (const char* status : {"0", "1"}) {
      SCOPED_TRACE(status);
      write(bin / "git", std::string("#!/bin/sh\nexit ") + status + "\n");
      fs::permissions(bin / "git", fs::perms::owner_all);
      auto r = ignored_paths(repo, paths);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "writing paths to git check-ignore: Broken pipe");
    }
    write(bin / "git", "#!/bin/sh\nexit 128\n");
    auto failed = ignored_paths(repo, paths);
    ASSERT_TRUE(failed.ok()) << failed.error().to_string();
    EXPECT_TRUE(failed->empty());
  }
  {
    auto& read = qz::sys::output_read();
    const auto real = read.load();
    read = [](int, void*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    auto r = ignored_paths(repo, {"x.log"});
    read = real;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "waiting on git check-ignore: Input/output error");
  }
}

TEST(Normalize, MissingTailsJoinTheCanonicalAncestor) {
  qz::testing::TempDir t;
  auto base = fs::canonical(t.path());
  fs::create_directories(base / "x");
  fs::create_symlink(base / "x", base / "lnk");
  using qz::core::checkout::normalize;
  EXPECT_EQ(normalize(base / "lnk"), base / "x");
  EXPECT_EQ(normalize(base / "lnk" / "new" / "file"), base / "x" / "new" / "file");
  EXPECT_EQ(normalize("/nonexistent-root-qz/a"), fs::path("/nonexistent-root-qz/a"));
}

}  // namespace
