#include "core/git/forge.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/rpc/git/git.hpp"
#include "support/rt_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::git;
using qz::rpc::git::rpc_error;

class GitWork : public qz::rt::testing::RtTest {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    root = fs::canonical(tmp.path());
    repo = root / "repo";
    fs::create_directories(repo);
    git("init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }
  std::string git(const std::string& args) { return qz::testing::sh_trim(repo, "git " + args); }
  qz::testing::TempDir tmp;
  fs::path root, repo;
};

TEST_F(GitWork, ForgeOfABranchAheadOfItsUpstreamAndBase) {
  qz::testing::sh(root, "git init -q --bare origin.git");
  git("remote add origin file://" + (root / "origin.git").native());
  git("push -q origin main && git fetch -q origin && git remote set-head origin main");
  // The address the links are made from: a GitHub scp-like one.
  git("remote set-url origin git@github.com:owner/repo.git");
  git("checkout -q -b feature");
  git("commit -q --allow-empty -m one && git commit -q --allow-empty -m two");
  git("config branch.feature.remote origin && git config branch.feature.merge refs/heads/main");

  auto r = forge(repo);
  ASSERT_TRUE(std::holds_alternative<Forge>(r)) << std::get<GitFailure>(r).message;
  const auto& f = std::get<Forge>(r);
  EXPECT_EQ(f.target.base, "main");
  EXPECT_EQ(f.target.remote, (qz::core::git::Remote{"github.com", "owner/repo", ForgeKind::github}));
  EXPECT_EQ(f.target.branch, "feature");
  EXPECT_EQ(f.upstream, "origin/main");
  EXPECT_EQ(f.ahead, 2u);
  EXPECT_EQ(f.subjects, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(qz::core::git::compare_url(f.target.remote, f.target.base, *f.target.branch),
            "https://github.com/owner/repo/compare/main...feature?expand=1");
}

TEST_F(GitWork, NoRemoteIsTheEmptyRemoteAndNoBaseIsTheOnlyFailure) {
  auto t = target(repo);
  ASSERT_TRUE(std::holds_alternative<Target>(t));
  EXPECT_EQ(std::get<Target>(t).remote, qz::core::git::Remote{});
  EXPECT_EQ(std::get<Target>(t).base, "main");

  git("branch -m trunk");
  auto none = forge(repo);
  ASSERT_TRUE(std::holds_alternative<GitFailure>(none));
  EXPECT_EQ(rpc_error(std::get<GitFailure>(none)).code, -32000);
}

TEST_F(GitWork, CommitAndPushUnitsAndTheirErrors) {
  qz::testing::write(repo / "b.txt", "b\n");
  auto c = commit_at(repo.native(), "add b", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<qz::core::git::Committed>(c));
  auto p = push_at(repo.native());
  ASSERT_TRUE(std::holds_alternative<GitFailure>(p));
  EXPECT_EQ(rpc_error(std::get<GitFailure>(p)),
            (qz::wire::RpcError{-32000, "This repository has no remote to push to."}));
  EXPECT_EQ(rpc_error(GitFailure{"git push failed.", "fatal: x"}),
            (qz::wire::RpcError{-32000, "git push failed.\nfatal: x"}));
}

}  // namespace
