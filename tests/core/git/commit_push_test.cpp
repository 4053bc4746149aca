/*
 * Drives commit and push against real repositories, with bare ones on disk as remotes. Both return
 * either a success value or a GitFailure, which pairs a short message for the user with git's own
 * output as detail. The tests cover refusals made before git starts, what gets staged, which
 * remote a push picks, and how git's wording is turned into a message. The repository's state is
 * then read back with plain git commands.
 */
#include "core/git/commit.hpp"

#include <stdlib.h>

#include "core/git/git_fixture.hpp"
#include "core/git/remote.hpp"

namespace {

using namespace qz::core::git;
using qz::testing::sh;
using qz::testing::sh_trim;
using qz::testing::write;

// Gives the failure of an outcome, or a placeholder whose message no test expects, so that an
// unexpected success shows up as a failed comparison instead of a bad access. The reference points
// into r, so with a temporary outcome it may be used only within the same expression.
template <class T>
const GitFailure& failed(const GitOutcome<T>& r) {
  static const GitFailure none{"<succeeded>", ""};
  auto* f = std::get_if<GitFailure>(&r);
  return f ? *f : none;
}

class CommitPush : public qz::testing::GitTest {
 protected:
  // The variable is set for the whole test process; left in place, it would send the ssh of later
  // tests to a deleted script.
  void TearDown() override { ::unsetenv("GIT_SSH_COMMAND"); }
  std::string head() { return git("rev-parse HEAD"); }
  // A bare remote "name" with main pushed to it.
  std::filesystem::path add_remote(const std::string& name) {
    auto bare = tmp.path() / (name + ".git");
    sh(tmp.path(), "git init -q --bare " + name + ".git");
    git("remote add " + name + " file://" + bare.native());
    return bare;
  }
};

TEST_F(CommitPush, CommitRefusalsBeforeAnyGitRuns) {
  write(repo / "a.txt", "changed\n");
  // a.txt is modified but unstaged here, so any staging would change its status from " M" to "M ".
  const std::string before = git("status --porcelain");
  // The second case has both an empty message and a missing folder, and expects the complaint
  // about the message, so that is checked first. The path with a NUL is built with its length, 15,
  // because a plain literal would end at "b.txt".
  struct Case {
    std::string message;
    std::optional<std::vector<std::string>> files;
    std::filesystem::path dir;
    GitFailure want;
  };
  const Case cases[] = {
      {" \n\t\n ", std::nullopt, repo, {"A commit needs a message.", ""}},
      {"", std::vector<std::string>{"a.txt"}, tmp.path() / "nowhere/", {"A commit needs a message.", ""}},
      {"msg", std::vector<std::string>{"a.txt", ""}, repo, {"An empty file path was given.", ""}},
      {"msg",
       std::vector<std::string>{std::string("b.txt\0/../a.txt", 15)},
       repo,
       {"A file path holding a NUL byte was given.", ""}},
      {"msg",
       std::nullopt,
       tmp.path() / "nowhere/",
       {(tmp.path() / "nowhere/").native() + " isn't a folder on this machine (No such file or directory).", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(failed(commit(c.dir, c.message, c.files)), c.want) << c.message;
  EXPECT_EQ(git("status --porcelain"), before);  // nothing was staged
  EXPECT_EQ(git("rev-list --count HEAD"), "1");
}

TEST_F(CommitPush, CommitStagesAllOrTheListedPathsWithTheTrimmedMessage) {
  write(repo / "a.txt", "changed\n");
  write(repo / "new.txt", "new\n");
  auto listed = commit(repo, "\n  only new  \n\n", std::vector<std::string>{"new.txt"});
  ASSERT_TRUE(std::holds_alternative<Committed>(listed)) << failed(listed).message;
  EXPECT_EQ(std::get<Committed>(listed).head, head());
  EXPECT_EQ(std::get<Committed>(listed).branch, "main");
  EXPECT_EQ(git("log -1 --format=%B"), "only new");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "new.txt");
  // The change to a.txt was not listed, so it stays out of the commit and remains unstaged.
  EXPECT_EQ(git("status --porcelain"), " M a.txt");

  write(repo / "b.txt", "b\n");
  // An empty list means the same as no list: everything is staged, the untracked b.txt included.
  auto all = commit(repo, "everything", std::vector<std::string>{});
  ASSERT_TRUE(std::holds_alternative<Committed>(all)) << failed(all).message;
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "a.txt\nb.txt");

  // Listed paths are names, never patterns or path magic.
  write(repo / "[ax].txt", "x\n");
  write(repo / "x.txt", "x\n");
  write(repo / "a.txt", "again\n");
  // Read as a pattern, "[ax].txt" would match a.txt and x.txt, which is why both have changes
  // waiting.
  auto literal = commit(repo, "bracket file", std::vector<std::string>{"[ax].txt"});
  ASSERT_TRUE(std::holds_alternative<Committed>(literal)) << failed(literal).message;
  EXPECT_EQ(git("show --name-only --format= HEAD"), "[ax].txt");
  EXPECT_EQ(git("status --porcelain"), " M a.txt\n?? x.txt");
  // To git, ":/" means the top of the tree and would stage everything. Taken as a file name it
  // matches nothing, so the commit fails and the status stays as it was.
  auto magic = commit(repo, "whole tree", std::vector<std::string>{":/"});
  ASSERT_FALSE(std::holds_alternative<Committed>(magic));
  EXPECT_EQ(git("status --porcelain"), " M a.txt\n?? x.txt");
}

TEST_F(CommitPush, CommitFailuresForTheUser) {
  auto clean = commit(repo, "nothing here", std::nullopt);
  EXPECT_EQ(failed(clean).message, "Nothing to commit.");
  EXPECT_NE(failed(clean).detail.find("nothing to commit"), std::string::npos);

  // This fails in the staging step, so the message names git add and not the commit.
  auto missing = commit(repo, "msg", std::vector<std::string>{"no-such-file"});
  EXPECT_EQ(failed(missing).message, "git add failed.");
  EXPECT_NE(failed(missing).detail.find("no-such-file"), std::string::npos);
}

TEST_F(CommitPush, HooksNeverRunAndADetachedCommitHasNoBranch) {
  const auto marker = tmp.path() / "hook-ran";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) {
    // Each hook leaves a marker and fails. A failing post-commit doesn't stop a commit, so success
    // alone wouldn't show that it was skipped.
    write(repo / ".git/hooks" / hook, "#!/bin/sh\ntouch " + marker.native() + "\nexit 1\n");
    sh(repo, std::string("chmod +x .git/hooks/") + hook);
  }
  git("checkout -q --detach");
  write(repo / "a.txt", "changed\n");
  auto r = commit(repo, "detached work", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Committed>(r)) << failed(r).message << "\n" << failed(r).detail;
  EXPECT_EQ(std::get<Committed>(r).branch, std::nullopt);
  EXPECT_EQ(std::get<Committed>(r).head, head());
  // A push from a detached HEAD is refused, so the test returns to main before pushing.
  git("checkout -q main");
  add_remote("origin");
  EXPECT_TRUE(std::holds_alternative<Pushed>(push(repo)));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommitPush, PushChoosesTheRemote) {
  // Detached is reported before the missing remote.
  git("checkout -q --detach");
  EXPECT_EQ(failed(push(repo)).message, "Nothing to push: HEAD is detached.");
  git("checkout -q main");
  EXPECT_EQ(failed(push(repo)).message, "This repository has no remote to push to.");

  add_remote("one");
  add_remote("two");
  // With two remotes, neither called origin, and no upstream, push doesn't pick one; it answers as
  // if there were none.
  EXPECT_EQ(failed(push(repo)).message, "This repository has no remote to push to.");

  // An upstream on a remote other than origin wins over origin.
  add_remote("origin");
  // The -u makes two the upstream of main, which the next push must follow although origin now
  // exists.
  git("push -q -u two main");
  auto to_two = push(repo);
  ASSERT_TRUE(std::holds_alternative<Pushed>(to_two)) << failed(to_two).detail;
  EXPECT_EQ(std::get<Pushed>(to_two).remote, "two");

  // Without an upstream, origin; afterwards git reports the same upstream.
  git("checkout -q -b feature");
  git("commit -q --allow-empty -m f");
  auto r = push(repo);
  ASSERT_TRUE(std::holds_alternative<Pushed>(r)) << failed(r).detail;
  const auto& p = std::get<Pushed>(r);
  EXPECT_EQ(p.remote, "origin");
  EXPECT_EQ(p.branch, "feature");
  EXPECT_EQ(p.upstream, "origin/feature");
  EXPECT_EQ(upstream(repo), p.upstream);
  // Asking the bare repository itself shows that the commit arrived, not just that the local
  // tracking data says so.
  EXPECT_EQ(sh_trim(tmp.path() / "origin.git", "git rev-parse feature"), head());
}

TEST_F(CommitPush, PushFailuresForTheUser) {
  add_remote("origin");
  git("push -q -u origin main");
  // Someone else pushed meanwhile.
  auto other = tmp.path() / "other";
  // The branch is named because the HEAD of the bare repository may point to another default
  // branch.
  sh(tmp.path(), "git clone -q -b main file://" + (tmp.path() / "origin.git").native() + " other");
  sh(other, "git commit -q --allow-empty -m theirs && git push -q origin main");
  // Both sides now have a commit the other lacks, so the push can't fast-forward.
  git("commit -q --allow-empty -m ours");
  auto rejected = push(repo);
  EXPECT_EQ(failed(rejected).message, "The remote has commits this branch doesn't. Pull first.");
  EXPECT_NE(failed(rejected).detail.find("rejected"), std::string::npos);

  // An ssh remote without a usable key; git's capitalised wording matches too.
  write(tmp.path() / "ssh.sh", "#!/bin/sh\necho 'git@example.org: Permission Denied (PUBLICKEY).' >&2\nexit 255\n");
  sh(tmp.path(), "chmod +x ssh.sh");
  ::setenv("GIT_SSH_COMMAND", (tmp.path() / "ssh.sh").c_str(), 1);
  // No host is contacted: git starts the script in place of ssh, and it exits with 255, as ssh
  // does on an error. The push ends there, before the diverged branches are compared.
  git("remote set-url origin git@example.org:o/r.git");
  auto denied = push(repo);
  EXPECT_EQ(failed(denied).message, "This machine has no credential for origin. Sign in to git there.");
  EXPECT_NE(failed(denied).detail.find("Permission Denied"), std::string::npos);

  // Anything else.
  git("remote set-url origin file://" + (tmp.path() / "missing.git").native());
  // A missing repository fits neither special wording, so the message is general and the detail
  // carries git's reason.
  auto plain = push(repo);
  EXPECT_EQ(failed(plain).message, "git push failed.");
  EXPECT_FALSE(failed(plain).detail.empty());
}

}  // namespace
