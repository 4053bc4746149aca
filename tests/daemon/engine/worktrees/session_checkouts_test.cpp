// Which checkouts a chat worked in, against real repositories and worktrees.

#include "daemon/engine/worktrees/session_checkouts.hpp"

#include "core/git/git_fixture.hpp"
#include "daemon/rpc/worktree/worktree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::checkouts;
using qz::testing::sh;
using qz::testing::write;

class Attribute : public qz::testing::GitTest {
 protected:
  // checkout-name:file_count:last_touched_ms for each row, the repository's own folder as "repo".
  std::string rows(const SessionWork& work) {
    auto r = attribute_session(work);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return "error";
    std::string out;
    for (const auto& row : *r) {
      std::string name = row.path == repo ? "repo" : row.path.filename().string();
      out += name + ":" + std::to_string(row.file_count) + ":" + std::to_string(row.last_touched_ms) + " ";
    }
    return out;
  }
};

TEST_F(Attribute, FilesCountInTheInnermostCheckoutAndIgnoredOnesDoNot) {
  write(repo / ".gitignore", "*.log\n.wt/\n");
  sh(repo, "git add .gitignore && git commit -qm ignore");
  sh(repo, "git worktree add -q -b inner .wt/inner && git worktree add -q -b side ../side");
  const fs::path inner = repo / ".wt" / "inner", side = fs::canonical(repo / ".." / "side");

  SessionWork work = SessionWork::for_folder(repo.string());
  // Two spellings of a.txt (the second through a link to the repository) count once, with the later time.
  fs::create_directory_symlink(repo, tmp.path() / "link");
  for (const auto& [path, at] : std::vector<std::pair<fs::path, std::uint64_t>>{{repo / "a.txt", 50},
                                                                                {tmp.path() / "link" / "a.txt", 40},
                                                                                {inner / "b.txt", 50},
                                                                                {side / "only.log", 60},
                                                                                {repo / "x.log", 70}})
    work.files[path.string()] = at;
  // The main checkout has a.txt once (x.log is ignored), the nested worktree b.txt; the side worktree had
  // only an ignored file and is no row. Equal times: by path, a parent before what lies below it.
  EXPECT_EQ(rows(work), "repo:1:50 inner:1:50 ");

  auto r = attribute_session(work);
  ASSERT_TRUE(r.ok());
  auto json = qz::rpc::worktree::checkouts_json(*r);
  std::string keys;
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(
      keys,
      "checkout repo_root is_worktree branch head base_ref ahead behind dirty landed file_count last_touched_ms ");
  EXPECT_EQ(json[0]["is_worktree"], false);
  EXPECT_EQ(json[1]["is_worktree"], true);
  EXPECT_EQ(json[1]["branch"], "inner");
}

TEST_F(Attribute, TheWorkspacesOwnCheckoutShowsWithoutChangesAndNeverAsMerged) {
  EXPECT_EQ(rows(SessionWork::for_folder(repo.string())), "repo:0:0 ");
  auto r = attribute_session(SessionWork::for_folder(repo.string()));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NE((*r)[0].landed, qz::core::checkout::Landed::merged);

  fs::create_directories(repo / "sub");
  EXPECT_EQ(rows(SessionWork::for_folder((repo / "sub").string())), "");               // below the root: no row
  EXPECT_FALSE(attribute_session(SessionWork::for_folder(tmp.path().string())).ok());  // not a repository
}

TEST_F(Attribute, ACheckoutTheChatsCommandsRanInShowsWithoutChanges) {
  sh(repo, "git worktree add -q -b side ../side && git worktree add -q -b other ../other");
  SessionWork work = SessionWork::for_folder(repo.string());
  work.ran_in = {(repo / ".." / "side" / "src").string(), tmp.path().string()};  // the second lies outside
  EXPECT_EQ(rows(work), "repo:0:0 side:0:0 ");
}

// A detached checkout shows with no branch; a repository whose base branch cannot be resolved (no main, no
// master, no origin/HEAD) gives no rows rather than a failure.
TEST_F(Attribute, ADetachedHeadHasNoBranchAndAnUnresolvableBaseGivesNoRows) {
  sh(repo, "git worktree add -q --detach ../loose HEAD");
  const fs::path loose = fs::canonical(repo / ".." / "loose");
  SessionWork work = SessionWork::for_folder(loose.string());
  work.files[(loose / "a.txt").string()] = 7;
  auto r = attribute_session(work);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].branch);
  EXPECT_TRUE(qz::rpc::worktree::checkouts_json(*r)[0]["branch"].is_null());
  EXPECT_EQ((*r)[0].file_count, 1u);

  sh(repo, "git branch -m main trunk");
  EXPECT_EQ(rows(work), "");
  EXPECT_EQ(rows(SessionWork::for_folder(repo.string())), "");
}

// Each checkout's row carries the newest change among its own files, and rows come most recently touched
// first; a change stamped earlier (the wall clock stepped back) moves no time backwards.
TEST_F(Attribute, EachCheckoutIsAsRecentAsItsOwnNewestChange) {
  sh(repo, "git worktree add -q -b side ../side");
  const fs::path side = fs::canonical(repo / ".." / "side");
  auto change = [](std::uint64_t seq, std::uint64_t at_ms, std::string path) {
    qz::protocol::items::FileChange c;
    c.path = std::move(path);
    c.applied = true;
    return qz::protocol::events::Event{seq, at_ms, qz::protocol::events::ItemCompleted{"i" + std::to_string(seq), c}};
  };
  SessionWork work = SessionWork::for_folder(repo.string());
  work.fold(change(1, 10, "a.txt"));
  work.fold(change(2, 100, (side / "s.txt").string()));
  work.fold(change(3, 5, "a.txt"));
  EXPECT_EQ(rows(work), "side:1:100 repo:1:10 ");
  EXPECT_EQ(work.files.at((repo / "a.txt").string()), 10u);
  EXPECT_EQ(work.last_change_ms, 100u);
  EXPECT_EQ(work.last_change_seq, 3u);
}

}  // namespace
