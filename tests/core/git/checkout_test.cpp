/*
 * Builds repositories with several worktrees, lists them with list_repo and asks statuses how each
 * checkout stands against the base branch. Listing and status fail separately: a checkout without
 * a usable base or commit gives an error in its own slot while the list stays good. The last test
 * covers attribute, which maps a path to the checkout that holds it.
 */
#include "core/worktree/checkout.hpp"

#include <algorithm>

#include "core/git/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::checkout;
using qz::testing::sh;
using qz::testing::write;

class Checkouts : public qz::testing::GitTest {
 protected:
  // The temp folder is resolved first so that the path can match the one git reports. With "-b"
  // the new branch starts at main.
  fs::path add(const std::string& name, const std::string& args) {
    auto p = fs::canonical(tmp.path()) / name;
    git("worktree add -q " + args + " " + p.native() + (args.find("-b") == std::string::npos ? "" : " main"));
    return p;
  }
  // The pointers lead into r, and result i belongs to r.checkouts[i].
  std::vector<qz::Result<CheckoutStatus>> read(const RepoCheckouts& r, std::size_t workers = 8) {
    std::vector<const Checkout*> all;
    for (const auto& c : r.checkouts) all.push_back(&c);
    return statuses(r, all, workers);
  }
};

TEST_F(Checkouts, ListsStatusesAndLanding) {
  auto open_wt = add("open", "-b open");
  auto merged_wt = add("merged", "-b merged");
  auto behind_wt = add("behind", "-b behind");
  auto gone = add("gone", "-b gone");
  // Only the folder goes; git still has the worktree registered. The list must leave it out, which
  // makes four: the primary and three linked ones.
  fs::remove_all(gone);
  sh(open_wt, "echo o > o.txt && git add o.txt && git commit -qm o");
  sh(merged_wt, "echo m > m.txt && git add m.txt && git commit -qm m");
  // The cherry-pick puts the same patch on main under another commit id, and moves main one commit
  // past where the branches began.
  sh(repo, "git cherry-pick -x merged >/dev/null && echo dirty >> a.txt");

  auto r = list_repo(open_wt / ".");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->primary, repo);
  EXPECT_EQ(r->main_worktree, repo);
  ASSERT_EQ(r->checkouts.size(), 4u);
  EXPECT_TRUE(r->checkouts[0].is_primary);
  // Git lists linked worktrees in its own order: sort them by name for the checks.
  std::sort(r->checkouts.begin() + 1, r->checkouts.end(),
            [](const auto& a, const auto& b) { return a.branch > b.branch; });
  // The descending sort leaves the primary at 0 and puts open, merged and behind at 1, 2 and 3.
  EXPECT_EQ(r->checkouts[1].branch, "open");

  auto st = read(*r);
  ASSERT_EQ(st.size(), 4u);
  for (const auto& s : st) ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(st[0]->base_ref, "main");
  EXPECT_FALSE(st[0]->is_worktree);
  EXPECT_TRUE(st[0]->dirty);
  EXPECT_EQ(st[0]->landed, Landed::nothing);  // on the base, even dirty
  EXPECT_EQ(st[1]->landed, Landed::open);
  EXPECT_EQ(st[1]->ahead, 1u);
  EXPECT_EQ(st[1]->behind, 1u);
  EXPECT_EQ(st[1]->repo_root, repo);
  EXPECT_EQ(st[2]->landed, Landed::merged);  // patch-equivalent commit in the base
  EXPECT_EQ(st[3]->landed, Landed::merged);  // an ancestor of the base
  EXPECT_EQ(st[3]->behind, 1u);
  // One worker gives the same answers (now from the cache).
  auto one = read(*r, 0);
  EXPECT_EQ(one[2]->landed, Landed::merged);
}

TEST_F(Checkouts, BaseResolutionAndErrors) {
  EXPECT_EQ(resolve_base(repo, std::string("  main ")).value().first, "main");
  // An unknown name isn't an error: the search falls back to the usual candidates.
  EXPECT_EQ(resolve_base(repo, std::string("nope")).value().first, "main");
  EXPECT_FALSE(rev_oid(repo, "-h").has_value());
  git("branch -m main trunk");
  auto none = resolve_base(repo, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "no base branch found for " + repo.native() + " (tried origin/HEAD, main, master)");
  auto r = list_repo(repo);
  ASSERT_TRUE(r.ok());
  auto st = read(*r);
  ASSERT_FALSE(st[0].ok());
  EXPECT_EQ(st[0].error().to_string(), none.error().to_string());
}

// An orphan branch has no commit until the first one is made, so the primary can't be compared,
// while wt still can.
TEST_F(Checkouts, UnbornHeadIsAnErrorOfThatCheckoutOnly) {
  auto wt = add("wt", "-b wt");
  git("checkout -q --orphan unborn");
  auto r = list_repo(repo);
  ASSERT_TRUE(r.ok());
  git("branch main-again main");
  auto st = read(*r);
  ASSERT_EQ(st.size(), 2u);
  ASSERT_FALSE(st[0].ok());
  EXPECT_EQ(st[0].error().to_string(), repo.native() + ": HEAD has no commit yet");
  EXPECT_TRUE(st[1].ok());
}

TEST(Attribute, ByComponentsLongestWins) {
  std::vector<Checkout> rows = {{"/r", "main", true}, {"/r/wt/a", "a", false}};
  EXPECT_EQ(attribute(rows, "/r/wt/a/src/x")->path, "/r/wt/a");
  // "/r/wt/a" is a prefix of this text but not a parent folder of it, so the row "/r" wins.
  EXPECT_EQ(attribute(rows, "/r/wt/ab")->path, "/r");
  EXPECT_EQ(attribute(rows, "/elsewhere"), nullptr);
}

}  // namespace
