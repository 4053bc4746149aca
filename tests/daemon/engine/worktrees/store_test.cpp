/*
 * Drives WorktreeStore against a real git repository and SQLite file, and checks git, the disk and
 * the stored rows. create_or_reuse returns a worktree and, if it made it, a creation proof, which
 * the caller passes to keep to confirm it or to discard to undo it. Before undoing, discard asks a
 * SessionUses callback which chats use the worktree. Teardown runs the repository's command and
 * frees the port block, while database errors are logged and do not stop the git work. Setup
 * progress is separate: one watch channel per chat id, which waiters follow until it is done,
 * failed or forgotten.
 */
#include "core/db/db.hpp"
#include "daemon/engine/worktrees/store.hpp"

#include "common/proc_helpers.hpp"
#include "core/db/sqlite.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/rpc/worktree/worktree.hpp"
#include "support/rt_fixture.hpp"
#include "support/text.hpp"
#include "core/db/workspaces.hpp"

namespace qz::worktrees_test {
namespace {

namespace fs = std::filesystem;
using namespace qz::worktrees;
using qz::Result;
using qz::core::worktree::WorktreeStatus;
using qz::rt::testing::LogCapture;
using qz::testing::write;

// Each test gets its own repository, database and store, so rows, branches and port blocks never
// carry over between tests.
class Store : public qz::rt::testing::RtTest {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    // Git reports resolved paths and the tests compare paths as strings, so the root must be free
    // of symlinks.
    root = fs::canonical(tmp.path());
    repo = root / "repo";
    fs::create_directories(repo);
    // A new branch needs a commit to start from, and naming the first branch main fixes the
    // base_ref that the row checks expect.
    qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    db = *qz::core::db::Db::open(root / "qz.sqlite3");
    store = std::make_shared<WorktreeStore>(root / "worktrees", std::make_shared<qz::core::db::WorkspaceStore>(db));
  }
  std::string git(const std::string& args) { return qz::testing::sh_trim(repo, "git " + args); }
  // git branch --list succeeds even when nothing matches, so the empty output, not the exit code,
  // tells that the branch is missing.
  bool branch_exists(const std::string& b) { return !qz::testing::sh_trim(repo, "git branch --list " + b).empty(); }
  // (path, workspace_id, branch, base_ref, status) of every worktree row, by path.
  std::vector<std::string> rows() {
    // A second connection sees only what was committed to the file, so the check does not rely on
    // anything the store holds in memory.
    auto c = qz::core::db::sql::Connection::open((root / "qz.sqlite3").native());
    EXPECT_TRUE(c.ok());
    auto s = c->prepare("SELECT path, workspace_id, branch, base_ref, status FROM worktree ORDER BY path");
    EXPECT_TRUE(s.ok());
    std::vector<std::string> out;
    while (*s->step())
      out.push_back(s->text(0) + " " + s->text(1) + " " + s->text(2) + " " + s->text(3) + " " + s->text(4));
    return out;
  }
  // An empty set means that no chat uses the worktree, so when a discard with this callback keeps
  // one, the reason lies in the store itself.
  static SessionUses nobody() {
    return [](const std::vector<WorktreeInfo>&, const std::optional<std::string>&) -> Result<std::set<std::string>> {
      return std::set<std::string>{};
    };
  }

  // Members are destroyed in reverse order, so the store and the database go before the folder
  // that holds their files.
  qz::testing::TempDir tmp;
  fs::path root, repo;
  std::shared_ptr<qz::core::db::Db> db;
  std::shared_ptr<WorktreeStore> store;
};

TEST(WorktreeWire, WorkspaceIdAndJsonObject) {
  EXPECT_EQ(workspace_id("/srv/app"), "ws:local:/srv/app");
  EXPECT_EQ(workspace_id("~/proj"), "ws:local:~/proj");
  // The path ends in a byte that is not valid UTF-8. JSON text must be UTF-8, so the output
  // carries the replacement character U+FFFD, the bytes EF BF BD, in its place.
  WorktreeInfo info{"repo/feat", "/r/repo", "feat", "/w/repo/feat\xff", "main", WorktreeStatus::dirty};
  EXPECT_EQ(qz::rpc::worktree::worktree_info_json(info).dump(),
            R"({"id":"repo/feat","repo_root":"/r/repo","branch":"feat","path":"/w/repo/feat)"
            "\xEF\xBF\xBD"
            R"(","base_ref":"main","status":"dirty"})");
}

// Once a second request has been given the worktree, the first caller's proof no longer allows an
// undo, even if that caller's own creation fails later.
TEST_F(Store, SecondRequestForABranchReusesAndADiscardThenKeepsIt) {
  auto first = store->create_or_reuse(repo, "ws:local:/p", "feature/x", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->second.has_value());
  EXPECT_TRUE(first->second->created_branch_head.has_value());

  auto second = store->create_or_reuse(repo, "ws:local:/p", "feature/x", "HEAD");
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Reuse yields no proof, so the second caller has nothing with which to discard a worktree it
  // did not make.
  EXPECT_FALSE(second->second.has_value());
  EXPECT_EQ(second->first.path, first->first.path);
  EXPECT_EQ(second->first.base_ref, first->first.base_ref);  // the base it was made with

  LogCapture::get().clear();
  const fs::path path = first->first.path;
  // The callback reports no users, so it is the reuse alone that keeps the worktree here.
  store->discard(std::move(*first->second), nobody(), "s-1");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(branch_exists("feature/x"));
  EXPECT_EQ(LogCapture::get().count({"worktree of a failed create kept: another chat uses it"}), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

// The first four flags set up a case and the last two state its outcome. The port block and the
// database row must share the worktree's fate, whereas the branch is judged separately.
TEST_F(Store, DiscardUndoesOnlyWhatTheCreationMade) {
  struct Case {
    const char* name;
    bool branch_existed;
    bool branch_moves;
    bool other_chat;
    bool uses_fail;
    bool worktree_goes;
    bool branch_stays;
  };
  // A branch is deleted only if the creation made it and its head has not moved; otherwise commits
  // could be lost. A failed lookup of users counts as use, since removal could pull the folder
  // from under a working chat.
  const Case cases[] = {
      {"created branch, untouched", false, false, false, false, true, false},
      {"branch existed before", true, false, false, false, true, true},
      {"created branch moved since", false, true, false, false, true, true},
      {"another chat works there", false, false, true, false, false, true},
      {"uses cannot be told", false, false, false, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string branch = "b" + std::to_string(n++);
    if (c.branch_existed) git("branch " + branch);
    auto made = store->create_or_reuse(repo, "ws", branch, std::nullopt);
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().to_string();
    ASSERT_TRUE(made->second.has_value()) << c.name;
    EXPECT_EQ(made->second->created_branch_head.has_value(), !c.branch_existed) << c.name;
    const fs::path path = made->first.path;
    // An empty commit moves the branch head while the worktree stays clean, so only the head
    // comparison can save the branch.
    if (c.branch_moves) qz::testing::sh(path, "git commit -q --allow-empty -m moved");
    // n was already raised, so the first case gets 41010 and the next 41020. The gaps keep blocks
    // left by earlier cases from overlapping later ones.
    ASSERT_TRUE(
        qz::core::db::WorkspaceStore(db).set_port_block(qz::text::lossy_utf8(path.native()), 41000 + n * 10, 3).ok());

    // Records which chat discard leaves out of the question. The failed chat must not count as a
    // user of its own worktree, or nothing would ever be undone.
    std::optional<std::string> asked_except;
    SessionUses uses = [&](const std::vector<WorktreeInfo>& w,
                           const std::optional<std::string>& except) -> Result<std::set<std::string>> {
      EXPECT_EQ(w.size(), 1u);
      asked_except = except;
      if (c.uses_fail) return qz::Error("database is locked");
      if (c.other_chat) return std::set<std::string>{"s-other"};
      return std::set<std::string>{};
    };
    store->discard(std::move(*made->second), uses, "s-failed");
    EXPECT_EQ(asked_except, "s-failed") << c.name;
    EXPECT_EQ(!fs::exists(path), c.worktree_goes) << c.name;
    EXPECT_EQ(branch_exists(branch), c.branch_stays) << c.name;
    bool block_left = false;
    auto blocks = qz::core::db::WorkspaceStore(db).port_blocks();
    ASSERT_TRUE(blocks.ok());
    // Blocks of earlier kept cases are still in the table, so the loop looks for this path instead
    // of expecting an empty list.
    for (const auto& b : *blocks) block_left |= b.path == path.native();
    EXPECT_EQ(block_left, !c.worktree_goes) << c.name;
    bool row_left = false;
    // The space ends the path column, so a longer path that begins with this one does not match.
    for (const auto& r : rows()) row_left |= r.starts_with(path.native() + " ");
    EXPECT_EQ(row_left, !c.worktree_goes) << c.name;
  }
}

TEST_F(Store, KeepConfirmsSoALaterDiscardKeeps) {
  auto made = store->create_or_reuse(repo, "ws", "kept", std::nullopt);
  ASSERT_TRUE(made.ok());
  // The same creation proof, spelled with a doubled slash and a trailing one: still one entry.
  FreshWorktree odd(made->second->info, made->second->created_branch_head);
  // A path like /x/kept becomes /x//kept/. The store must match both spellings to one entry, or
  // the discard below would still find an unconfirmed creation.
  odd.info.path = fs::path(made->first.path.parent_path().native() + "//" + made->first.path.filename().native() + "/");
  store->keep(std::move(odd));
  store->discard(std::move(*made->second), nobody(), std::nullopt);
  EXPECT_TRUE(fs::exists(made->first.path));
  EXPECT_TRUE(branch_exists("kept"));
}

TEST_F(Store, ListWritesRowsForEveryWorktreeAndRemoveDeletesThem) {
  auto made = store->create_or_reuse(repo, "ws:a", "feat", std::nullopt);
  ASSERT_TRUE(made.ok());
  store->keep(std::move(*made->second));
  const fs::path outside = root / "by-hand";
  // Made with git directly, so the store first learns of it through list. Being detached, it has
  // no branch, and its row shows HEAD in that column.
  git("worktree add -q --detach " + outside.native());
  write(made->first.path / "a.txt", "changed\n");

  // The list is asked for under ws:b although the first worktree was created under ws:a;
  // afterwards both rows carry ws:b. The main checkout is not among the two results.
  auto listed = store->list(repo, "ws:b");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], outside.native() + " ws:b HEAD main active");
  EXPECT_EQ(r[1], made->first.path.native() + " ws:b feat main dirty");

  ASSERT_TRUE(store->remove(repo, outside, true).ok());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(Store, DatabaseFailuresNeverFailTheOperation) {
  auto c = qz::core::db::sql::Connection::open((root / "qz.sqlite3").native());
  ASSERT_TRUE(c.ok());
  // Dropping the table through another connection makes the store's later row writes fail while
  // git keeps working.
  ASSERT_TRUE(c->prepare("DROP TABLE worktree")->run().ok());
  LogCapture::get().clear();
  auto made = store->create_or_reuse(repo, "ws", "feat", std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(LogCapture::get().count({"worktree row upsert failed (non-fatal)"}), 1u);
  store->keep(std::move(*made->second));
  // The removal must succeed although its row cannot be deleted; the failure appears only in the
  // log.
  EXPECT_TRUE(store->remove(repo, made->first.path, true).ok());
  EXPECT_EQ(LogCapture::get().count({"worktree row delete failed (non-fatal)"}), 1u);
}

TEST_F(Store, TeardownGetsTheStoredPortAndAlwaysReleasesTheBlock) {
  const fs::path wt = root / "wt";
  fs::create_directories(wt);
  // The command runs inside the worktree, so ../torn lands in the root. It prints a line and exits
  // with 1 to show that the output ends up in the note and that a failure does not hold back the
  // port block.
  write(repo / ".quillory/worktree.toml", "teardown = \"echo $PORT $QUIL_PORT_BASE > ../torn; echo bye; exit 1\"\n");
  ASSERT_TRUE(qz::core::db::WorkspaceStore(db).set_port_block(wt.native(), 41020, 4).ok());
  // The block is found under the folder's real path, however the caller spells it.
  auto note = store->teardown(repo, root / "." / "wt", true);
  EXPECT_EQ(note, "teardown failed: bye");
  // Both variables give the start of the stored block, 41020, so the command can reach what was
  // started on those ports.
  EXPECT_EQ(qz::testing::sh_trim(root, "cat torn"), "41020 41020");
  EXPECT_TRUE(qz::core::db::WorkspaceStore(db).port_blocks()->empty());

  // The first teardown released the block, so it is stored again to show that a skipped command
  // frees it as well.
  ASSERT_TRUE(qz::core::db::WorkspaceStore(db).set_port_block(wt.native(), 41020, 4).ok());
  EXPECT_EQ(store->teardown(repo, wt, false), "teardown command skipped: --no-terminal");
  EXPECT_TRUE(qz::core::db::WorkspaceStore(db).port_blocks()->empty());
}

TEST_F(Store, SetupStatusesAndWaiting) {
  using Kind = SetupStatus::Kind;
  // Nothing registered: nothing to wait for.
  EXPECT_EQ(run(store->wait_setup("s-none")), std::nullopt);

  // The sending end goes to the store and the receiving end stays with the test, where it counts
  // as one of the waiters.
  auto [tx, rx] = qz::rt::Watch<SetupStatus>::channel({});
  store->add_setup("s-1", std::move(tx));
  auto waiting = spawn(ex(), store->wait_setup("s-1"));
  // The waiter may start late on a loaded machine (the test keeps its own receiver, hence two).
  ASSERT_TRUE(qz::testing::eventually([&] { return store->setup_waiters("s-1") == 2; }));
  // A running status does not end the wait; the waiter returns only with the failure that follows.
  store->give_status("s-1", {Kind::running, {}});
  store->give_status("s-1", {Kind::failed, "boom"});
  auto got = run(waiting.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, Kind::failed);
  EXPECT_EQ(got->failure, "boom");
  // A failed status stays for later prompts; forgetting it closes the channel.
  EXPECT_EQ(run(store->wait_setup("s-1"))->failure, "boom");
  store->forget_setup("s-1");
  EXPECT_EQ(run(store->wait_setup("s-1")), std::nullopt);

  // Done ends the entry; a waiter still gets it.
  auto [tx2, rx2] = qz::rt::Watch<SetupStatus>::channel({});
  store->add_setup("s-2", std::move(tx2));
  auto waiting2 = spawn(ex(), store->wait_setup("s-2"));
  // The waiter must be subscribed before the status is given: done removes the entry, so a late
  // one would get none instead of done.
  ASSERT_TRUE(qz::testing::eventually([&] { return store->setup_waiters("s-2") == 2; }));
  store->give_status("s-2", {Kind::done, {}});
  EXPECT_EQ(run(waiting2.join())->kind, Kind::done);
  EXPECT_EQ(run(store->wait_setup("s-2")), std::nullopt);

  // Forgotten while pending: the waiter stops with none.
  auto [tx3, rx3] = qz::rt::Watch<SetupStatus>::channel({});
  store->add_setup("s-3", std::move(tx3));
  auto waiting3 = spawn(ex(), store->wait_setup("s-3"));
  ASSERT_TRUE(qz::testing::eventually([&] { return store->setup_waiters("s-3") == 2; }));
  store->forget_setup("s-3");
  EXPECT_EQ(run(waiting3.join()), std::nullopt);
  (void)rx;
  (void)rx2;
  (void)rx3;
}

}  // namespace
}  // namespace qz::worktrees_test
