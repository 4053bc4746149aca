// Which chats work in which worktrees, against a real repository with real worktrees.

#include <functional>

#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using core::worktree::WorktreeInfo;
using protocol::ids::SessionState;

// Fixture with a real repository and three worktrees: a and b are made through the engine's store,
// inner by plain git inside a. add() stores a chat and, if it counts as loaded, puts a session in
// the engine's table; used() then asks which worktrees the chats work in and spells the answer in
// letters.
class Attribution : public EngineTest {
 protected:
  Attribution() {
    qz::testing::isolate_git();
    // Canonical because used() looks worktrees up by path string and git reports paths with
    // symbolic links resolved; a temporary folder reached through a link would otherwise not
    // match.
    repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    // The commit is needed: a new worktree branch has to start from an existing commit.
    qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    for (const char* b : {"a", "b"}) {
      auto made =
          engine->worktrees().store()->create_or_reuse(repo, workspace_key("local", repo.string()), b, std::nullopt);
      EXPECT_TRUE(made.ok()) << made.error().to_string();
      // Settles the creation so that the worktree stays. The last test hands the same kind of
      // handle to discard() instead, which can delete the folder.
      engine->worktrees().store()->keep(std::move(*made->second));
      trees.push_back(made->first);
    }
    // A worktree nested inside worktree a (made outside the daemon).
    qz::testing::sh(repo, "git worktree add -q -b inner '" + (trees[0].path / "inner").string() + "'");
    // Described by hand, since the store did not make this one. Its path lies under trees[0].path,
    // so a path inside inner is inside a as well.
    inner = WorktreeInfo{"x", repo, "inner", trees[0].path / "inner", "main", core::worktree::WorktreeStatus::active};
  }

  // One chat as a test case describes it. The cases fill it by position, so moving or inserting a
  // field changes what their values mean.
  struct Chat {
    std::string id;
    fs::path folder;
    std::optional<std::string> branch;
    // False leaves the chat as a database row without a session, so there is no recorded work and
    // no running folder to go by.
    bool loaded = true;
    bool archived = false;
    std::optional<std::uint64_t> hidden_at;
    SessionState state = SessionState::idle;
    // Edits the chat's recorded work before the session takes ownership of it; not called for a
    // chat that is not loaded.
    std::function<void(checkouts::SessionWork&)> work;
    // The folder the harness runs in, which may differ from the chat's own folder.
    std::optional<fs::path> cwd;
  };

  // Writes the database row in each case and builds a session just for loaded chats, so the same
  // helper covers attribution from the row alone and from live state.
  void add(const Chat& c) {
    protocol::session::SessionMeta m;
    m.id = c.id;
    m.host_id = "local";
    m.workspace_path = c.folder.string();
    m.harness = protocol::ids::Harness::claude_code;
    // WorkspaceHiddenOnlyHidesChatsMadeBeforeIt compares this creation time with hide times of 50
    // and 100; changing it changes that test's outcome.
    m.created_at_ms = 100;
    m.branch = c.branch;
    m.archived = c.archived;
    m.hidden_at = c.hidden_at;
    m.state = c.state;
    ASSERT_TRUE(core::db::SessionStore(db).upsert_session(m).ok());
    // The hide time is also written through its own column setter, so the row carries it whatever
    // upsert_session does with the field.
    if (c.hidden_at) {
      ASSERT_TRUE(
          core::db::SessionStore(db)
              .set_session_column(core::db::SessionColumn::hidden_at, c.id, static_cast<std::int64_t>(*c.hidden_at))
              .ok());
    }
    // A chat that is not loaded ends here: the work callback and cwd below have no effect on it.
    if (!c.loaded) return;
    auto work = checkouts::SessionWork::for_folder(m.workspace_path);
    if (c.work) c.work(work);
    auto s = std::make_shared<DaemonSession>(ex(), m, nullptr, std::move(work));
    if (c.cwd)
      s->with_live([&](auto& slot) { slot = LiveAdapter{nullptr, nullptr, c.cwd->string(), std::nullopt, nullptr}; });
    engine->chats().table().sessions().put(c.id, s);
  }

  // Which of a, b, inner the chats work in, as the letters of the worktrees.
  std::string used(AttributionScope scope, std::optional<std::string> except = std::nullopt) {
    // All three worktrees are candidates, so an answer also shows which ones were not picked.
    // Letters are appended in the fixed order a, b, i, which is why expected values read "ai" or
    // "abi".
    std::vector<WorktreeInfo> all = trees;
    all.push_back(inner);
    auto r = engine->worktrees().session_worktrees(all, except, scope);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::string out;
    if (!r.ok()) return "error";
    if (r->contains(trees[0].path.string())) out += "a";
    if (r->contains(trees[1].path.string())) out += "b";
    if (r->contains(inner.path.string())) out += "i";
    return out;
  }

  fs::path repo;
  std::vector<WorktreeInfo> trees;
  WorktreeInfo inner;
};

TEST_F(Attribution, EachClueAndScope) {
  // A chat and the letters expected for it in each scope. An archived chat drops out of the first
  // two scopes, and a hidden idle one drops out of VisibleOrBusy but still counts as Unarchived.
  struct Case {
    std::string name;
    Chat chat;
    std::string unarchived, visible_or_busy, hidden;
  };
  const fs::path a = trees[0].path, b = trees[1].path;
  // Cases that test a single clue put the chat in the main folder on branch "zz", which no
  // worktree has checked out. With that, folder and branch point nowhere, and a result of "b" can
  // come just from the clue under test, such as a harness running in b/x.
  std::vector<Case> cases = {
      {"folder is the worktree", {"s-1", a}, "a", "a", ""},
      {"folder inside the worktree counts for the nested one too", {"s-1", a / "inner" / "src"}, "ai", "ai", ""},
      {"main folder on the worktree's branch", {"s-1", repo, "b"}, "b", "b", ""},
      {"harness runs in the worktree",
       {"s-1", repo, "zz", true, false, {}, SessionState::idle, {}, b / "x"},
       "b",
       "b",
       ""},
      {"changed a file there",
       {"s-1",
        repo,
        "zz",
        true,
        false,
        {},
        SessionState::idle,
        [&](checkouts::SessionWork& w) { w.files[(b / "f.txt").string()] = 1; }},
       "b",
       "b",
       ""},
      {"ran a command there",
       {"s-1",
        repo,
        "zz",
        true,
        false,
        {},
        SessionState::idle,
        [&](checkouts::SessionWork& w) {
          // The folder is found from the command text: cd into b/src places the chat in b,
          // although its own folder is the main one.
          protocol::items::CommandExec c;
          c.command = "cd '" + (b / "src").string() + "' && make";
          w.fold(ev::Event{3, 30, ev::ItemStarted{"c1", "t1", c}});
        }},
       "b",
       "b",
       ""},
      {"created the nested worktree counts for it alone",
       {"s-1",
        repo,
        "zz",
        true,
        false,
        {},
        SessionState::idle,
        [&](checkouts::SessionWork& w) { w.created_worktrees.insert((a / "inner").string()); }},
       "i",
       "i",
       ""},
      {"not loaded, no branch, folder in the repository: every worktree", {"s-1", repo, {}, false}, "abi", "abi", ""},
      {"not loaded, with a branch of its own", {"s-1", repo, "zz", false}, "", "", ""},
      {"folder outside the repository", {"s-1", dir.path() / "elsewhere", {}, false}, "", "", ""},
      {"archived", {"s-1", a, {}, true, true}, "", "", ""},
      {"archived and hidden", {"s-1", a, {}, true, true, 5}, "", "", "a"},
      {"hidden and idle", {"s-1", a, {}, true, false, 5}, "a", "", "a"},
      {"hidden and running", {"s-1", a, {}, true, false, 5, SessionState::running}, "a", "a", "a"},
      {"hidden, waiting for the user", {"s-1", a, {}, true, false, 5, SessionState::requires_action}, "a", "a", "a"},
      {"hidden, not loaded, no branch", {"s-1", repo, {}, false, false, 5}, "abi", "", ""},
  };
  // A chat without a loaded session or a branch could be working anywhere in the repository, so it
  // counts for every worktree: "abi". Once hidden, it still does so for Unarchived, but neither
  // VisibleOrBusy nor Hidden attributes anything to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.chat);
    EXPECT_EQ(used(AttributionScope::Unarchived), c.unarchived);
    EXPECT_EQ(used(AttributionScope::VisibleOrBusy), c.visible_or_busy);
    EXPECT_EQ(used(AttributionScope::Hidden), c.hidden);
    EXPECT_EQ(used(AttributionScope::Unarchived, c.chat.id), "");  // the left-out chat never counts
    // The cases share the id s-1, so both the row and the session must go. A leftover row could
    // add letters to the next case's answer.
    ASSERT_TRUE(core::db::SessionStore(db).delete_session(c.chat.id).ok());
    engine->chats().table().sessions().clear();
  }
}

// A workspace's hide time covers chats created up to that moment; a chat started there later stays
// visible.
TEST_F(Attribution, WorkspaceHiddenOnlyHidesChatsMadeBeforeIt) {
  const std::string folder = trees[0].path.string();
  ASSERT_TRUE(core::db::WorkspaceStore(db).upsert_workspace(workspace_key("local", folder), "local", folder).ok());
  {
    engine->workspaces().table().replace(
        WorkspaceInfo{workspace_key("local", folder), "local", folder, std::nullopt, 50});
  }
  add({"s-old", trees[0].path});  // made at 100, after the workspace was hidden at 50
  EXPECT_EQ(used(AttributionScope::VisibleOrBusy), "a");
  EXPECT_EQ(used(AttributionScope::Hidden), "");
  {
    // Now the hide time equals the chat's creation time, 100, and the chat counts as hidden: the
    // bound is inclusive. Being idle, it also leaves VisibleOrBusy.
    engine->workspaces().table().update(workspace_key("local", folder), "local", folder,
                                        [](WorkspaceInfo& w) { w.hidden_at = 100; });
  }
  EXPECT_EQ(used(AttributionScope::VisibleOrBusy), "");
  EXPECT_EQ(used(AttributionScope::Hidden), "a");
}

// No worktrees gives an empty success, while a repository folder that does not exist gives an
// error. The difference matters to callers, because an empty answer means that no chat uses the
// worktrees.
TEST_F(Attribution, NoWorktreesRunsNoGitAndABrokenRepositoryFails) {
  auto none = engine->worktrees().session_worktrees({}, std::nullopt, AttributionScope::Unarchived);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  WorktreeInfo gone{"x", dir.path() / "no-repo", "b", dir.path() / "no-repo" / "w", "main", {}};
  auto failed = engine->worktrees().session_worktrees({gone}, std::nullopt, AttributionScope::Unarchived);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::other);
}

// Discarding a failed creation asks who uses the worktree, leaving out the chat whose creation
// failed. Here s-other remains as a user, so the folder stays.
TEST_F(Attribution, TheStoreKeepsAFailedCreationsWorktreeThatAnotherChatUses) {
  auto made =
      engine->worktrees().store()->create_or_reuse(repo, workspace_key("local", repo.string()), "c", std::nullopt);
  ASSERT_TRUE(made.ok());
  const fs::path path = made->first.path;
  add({"s-other", path});
  add({"s-failed", path});
  engine->worktrees().store()->discard(std::move(*made->second), engine->worktrees().worktree_users(), "s-failed");
  EXPECT_TRUE(fs::exists(path));

  auto again =
      engine->worktrees().store()->create_or_reuse(repo, workspace_key("local", repo.string()), "d", std::nullopt);
  ASSERT_TRUE(again.ok());
  add({"s-d", again->first.path});
  // s-d is the worktree's one user and is left out of the question, so nobody holds the folder and
  // it is removed. Moving from second leaves first, and with it the path, readable below.
  engine->worktrees().store()->discard(std::move(*again->second), engine->worktrees().worktree_users(), "s-d");
  EXPECT_FALSE(fs::exists(again->first.path));
}

}  // namespace
}  // namespace qz::engine::testing
