// Teardown of a chat's own worktrees against real git: what is found as the chat's, what another chat or
// uncommitted work keeps, what is never touched (paths git does not list as linked worktrees), the order of
// nested worktrees, the teardown command and port block, and the guard over a fresh creation.

#include "core/git/git_fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/block_key.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "daemon/engine/worktrees/teardown.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;
using qz::testing::sh;
using qz::testing::sh_trim;
using qz::testing::write;
using rt::testing::LogCapture;

class TeardownTest : public EngineTest {
 protected:
  TeardownTest() {
    qz::testing::isolate_git();
    base = fs::canonical(dir.path());
    repo = base / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    marker = base / "torn-down";
  }
  ~TeardownTest() override { pty::DISABLED = false; }

  // The repository's teardown command notes each folder it ran in.
  void with_teardown_command() {
    write(repo / ".quillory" / "worktree.toml", "teardown = \"pwd >> " + marker.native() + "\"\n");
  }
  std::string torn_down() {
    std::ifstream in(marker);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A worktree the store makes for the branch, as chat creation does.
  fs::path store_worktree(const std::string& branch) {
    auto made = engine->worktrees().store()->create_or_reuse(repo, qz::worktrees::workspace_id(repo.native()), branch,
                                                             std::nullopt);
    EXPECT_TRUE(made.ok());
    if (made->second) engine->worktrees().store()->keep(std::move(*made->second));
    return made->first.path;
  }
  // A worktree the agent made with its own command.
  fs::path agent_worktree(const std::string& name) {
    const fs::path p = base / name;
    sh(repo, "git worktree add -q -b " + name + "-br '" + p.native() + "'");
    return p;
  }
  bool registered(const fs::path& p) {
    const std::string list = sh(repo, "git worktree list --porcelain");
    return list.find("worktree " + p.native() + "\n") != std::string::npos;
  }
  std::uint32_t reserve_ports(const fs::path& wt) {
    auto base_port = engine->worktrees().reserve_port_block(wt, 3, [] { return std::unordered_set<std::uint16_t>{}; });
    EXPECT_TRUE(base_port.ok());
    return *base_port;
  }
  bool has_port_block(const fs::path& wt) {
    auto blocks = core::db::WorkspaceStore(db).port_blocks();
    EXPECT_TRUE(blocks.ok());
    for (const auto& b : *blocks)
      if (b.path == worktrees::block_key(wt)) return true;
    return false;
  }

  SessionMeta chat(const std::string& id, std::optional<std::string> branch = std::nullopt) {
    SessionMeta m;
    m.id = id;
    m.host_id = "local";
    m.workspace_path = repo.native();
    m.branch = std::move(branch);
    m.created_at_ms = 1;
    return m;
  }
  static checkouts::SessionWork created(std::initializer_list<fs::path> paths) {
    checkouts::SessionWork w;
    for (const auto& p : paths) w.created_worktrees.insert(p.native());
    return w;
  }
  void teardown(const SessionMeta& meta, std::optional<checkouts::SessionWork> work, bool put_away_release) {
    engine->worktrees().teardown_owned_worktrees(meta, work, put_away_release);
  }

  fs::path base, repo, marker;
};

TEST_F(TeardownTest, RemovesTheChatsCleanWorktreesAfterTheirTeardownCommand) {
  with_teardown_command();
  const fs::path own = store_worktree("feat");
  const fs::path made = agent_worktree("made");
  reserve_ports(own);
  const fs::path stray = base / "stray";
  sh(repo, "git worktree add -q -b other '" + stray.native() + "'");

  auto meta = chat("s-1", "feat");
  // The same worktree named twice (once spelled oddly) counts once.
  teardown(meta, created({made, made.native() + "//./"}), false);

  EXPECT_FALSE(registered(own));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(registered(made));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(has_port_block(own));
  // A worktree on the chat's branch that the store did not make is not the chat's branch worktree.
  teardown(chat("s-2", "other"), std::nullopt, false);
  EXPECT_TRUE(registered(stray));
  const std::string ran = torn_down();
  EXPECT_NE(ran.find(own.native() + "\n"), std::string::npos);
  EXPECT_NE(ran.find(made.native() + "\n"), std::string::npos);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 2);
}

TEST_F(TeardownTest, WithoutABranchOrWorkNothingChanges) {
  const fs::path own = store_worktree("feat");
  const fs::path made = agent_worktree("made");
  teardown(chat("s-1"), std::nullopt, true);
  teardown(chat("s-2"), checkouts::SessionWork{}, true);
  EXPECT_TRUE(registered(own));
  EXPECT_TRUE(registered(made));
}

TEST_F(TeardownTest, PathsGitDoesNotListAsLinkedWorktreesAreNeverTouched) {
  with_teardown_command();
  const fs::path plain = base / "plain";
  write(plain / "keep.txt", "mine");
  const fs::path other = base / "other-repo";
  fs::create_directories(other);
  sh(other, "git init -q -b main && echo x > x.txt && git add x.txt && git commit -qm x");
  reserve_ports(plain);
  reserve_ports(repo);

  // The main checkout, a plain folder, another repository's main checkout, one gone for good, a relative
  // path: none is a linked worktree, so none is torn down, not even its teardown command or port block.
  teardown(chat("s-1"), created({repo, plain, other, base / "gone", fs::path("made")}), true);

  EXPECT_EQ(sh_trim(repo, "cat a.txt"), "one");
  EXPECT_EQ(sh_trim(plain, "cat keep.txt"), "mine");
  EXPECT_EQ(sh_trim(other, "git status --porcelain"), "");
  EXPECT_TRUE(fs::exists(other / "x.txt"));
  EXPECT_TRUE(has_port_block(plain));
  EXPECT_TRUE(has_port_block(repo));
  EXPECT_EQ(torn_down(), "");
}

TEST_F(TeardownTest, UncommittedChangesKeepTheWorktreeOnArchiveAndAreSavedOnRelease) {
  with_teardown_command();
  const fs::path kept = agent_worktree("kept");
  const fs::path saved = agent_worktree("saved");
  write(kept / "wip.txt", "work in progress");
  write(saved / "wip.txt", "saved work");
  reserve_ports(kept);

  // Archive or delete: the teardown command runs first (it stops what the chat started there), then the
  // worktree stays with its changes.
  teardown(chat("s-1"), created({kept}), false);
  EXPECT_TRUE(registered(kept));
  EXPECT_EQ(sh_trim(kept, "cat wip.txt"), "work in progress");
  EXPECT_EQ(LogCapture::get().count({"worktree kept: uncommitted changes", "session=s-1", kept.native()}), 1u);
  EXPECT_EQ(torn_down(), kept.native() + "\n");
  EXPECT_FALSE(has_port_block(kept));  // the command's ports are free again; a chat reusing it gets a block
  fs::remove(marker);

  // Put away: the changes go to a branch, then the worktree is removed with force.
  teardown(chat("s-2"), created({saved}), true);
  EXPECT_FALSE(registered(saved));
  const std::string branch = sh_trim(repo, "git for-each-ref --format='%(refname:short)' refs/heads/quillory/");
  ASSERT_EQ(branch.rfind("quillory/uncommitted-", 0), 0u) << branch;
  const std::string commit = sh_trim(repo, "git rev-parse " + branch);
  EXPECT_EQ(branch, "quillory/uncommitted-" + commit.substr(0, 12));
  EXPECT_EQ(sh_trim(repo, "git show " + branch + ":wip.txt"), "saved work");
  EXPECT_EQ(LogCapture::get().count({"uncommitted changes saved", "session=s-2", "branch=" + branch}), 1u);
  EXPECT_EQ(torn_down(), saved.native() + "\n");
}

TEST_F(TeardownTest, AWorktreeAnotherChatWorksInStays) {
  const fs::path shared = agent_worktree("shared");
  const fs::path busy = agent_worktree("busy");
  const fs::path hidden = agent_worktree("hidden");
  // One chat's folder is a worktree; another's harness was told to work in one; a third works in one
  // but is hidden and idle.
  auto other = chat("s-other");
  other.workspace_path = shared.native();
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(other).ok());
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(chat("s-1")).ok());
  auto loaded = load("s-busy");
  SessionLocksForTests::edit_work(*loaded, [&](auto& w) { w.created_worktrees.insert(busy.native()); });
  auto sleeper = chat("s-hidden");
  sleeper.workspace_path = hidden.native();
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(sleeper).ok());
  ASSERT_TRUE(core::db::SessionStore(db).set_session_column(core::db::SessionColumn::hidden_at, "s-hidden", 5).ok());

  auto meta = chat("s-1");
  teardown(meta, created({shared, busy, hidden}), false);
  EXPECT_TRUE(registered(shared));
  EXPECT_TRUE(registered(busy));
  // Archive counts every chat that is not archived, hidden ones too.
  EXPECT_TRUE(registered(hidden));

  // The put-away release does not wait for a hidden idle chat; the chat itself never counts. (A chat the
  // engine does not hold and that has no branch counts for every worktree of its repository: archived now.)
  other.archived = true;
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(other).ok());
  teardown(meta, created({hidden}), true);
  EXPECT_FALSE(registered(hidden));
  EXPECT_EQ(LogCapture::get().count({"worktree kept"}), 0u);
}

// The chat's harness reports the worktree-add commands its agent ran (run here by hand, with real git); archive
// and delete then tear down only what a successful one of them made.
TEST_F(TeardownTest, ArchiveAndDeleteRemoveTheWorktreesTheChatsCommandsAdded) {
  const fs::path stray = base / "stray";
  sh(repo, "git worktree add -q -b stray-br '" + stray.native() + "'");
  auto command_item = [](const std::string& id, const std::string& text, const fs::path& cwd, int exit) {
    return "send {\"type\":\"item_completed\",\"item_id\":\"" + id +
           "\",\"payload\":{\"type\":\"command_exec\",\"command\":\"" + text + "\",\"cwd\":\"" + cwd.native() +
           "\",\"output\":\"\",\"exit\":" + std::to_string(exit) + "}}\n";
  };
  auto chat_ran = [&](const std::string& id, const std::string& script) {
    auto s = load(id);
    s->update_meta([&](auto& m) { m.workspace_path = repo.native(); });
    SessionLocksForTests::edit_work(*s, [&](auto& w) { w = checkouts::SessionWork::for_folder(repo.native()); });
    EXPECT_TRUE(core::db::SessionStore(db).upsert_session(s->meta_copy()).ok());
    go_live(id, s, script);
    wait_pump();  // the harness ends after its script, every event logged
    return s;
  };

  // Relative to the chat's workspace (no folder reported); a failed add naming the stray worktree.
  sh(repo, "git worktree add -q -b made-br ../made");
  auto s1 = chat_ran("s-1", command_item("c1", "git worktree add -q -b made-br ../made", "", 0) +
                                command_item("c2", "git worktree add ../stray", "", 128));
  EXPECT_EQ(s1->work_copy().created_worktrees, std::set<std::string>{(base / "made").native()});
  ASSERT_TRUE(archive_or_delete("archive", "s-1").ok());
  EXPECT_FALSE(registered(base / "made"));
  EXPECT_FALSE(fs::exists(base / "made"));
  EXPECT_TRUE(registered(stray));

  // Relative to the reported folder, after a cd.
  sh(base, "cd repo && git worktree add -q -b gone-br ../gone");
  chat_ran("s-2", command_item("c1", "cd repo && git worktree add -q -b gone-br ../gone", base, 0));
  ASSERT_TRUE(registered(base / "gone"));
  ASSERT_TRUE(archive_or_delete("delete", "s-2").ok());
  EXPECT_FALSE(registered(base / "gone"));
  EXPECT_TRUE(registered(stray));
  EXPECT_TRUE(fs::exists(stray / "a.txt"));
}

TEST_F(TeardownTest, NestedWorktreesGoInnerFirst) {
  const fs::path outer = agent_worktree("outer");
  const fs::path inner = outer / "inner";
  sh(repo, "git worktree add -q -b inner-br '" + inner.native() + "'");
  write(inner / "wip.txt", "x");

  // The inner one stays for its changes, so the outer one stays too.
  teardown(chat("s-1"), created({outer, inner}), false);
  EXPECT_TRUE(registered(inner));
  EXPECT_TRUE(registered(outer));

  fs::remove(inner / "wip.txt");
  teardown(chat("s-1"), created({outer, inner}), false);
  EXPECT_FALSE(registered(inner));
  EXPECT_FALSE(registered(outer));
  EXPECT_FALSE(fs::exists(outer));
}

TEST_F(TeardownTest, AWorktreeWhoseFolderIsGoneIsFoundThroughItsParent) {
  const fs::path gone = agent_worktree("gone");
  fs::remove_all(gone);
  ASSERT_TRUE(registered(gone));
  teardown(chat("s-1"), created({gone}), false);
  EXPECT_FALSE(registered(gone));
  EXPECT_EQ(LogCapture::get().count({"worktree removal failed"}), 0u);
}

TEST_F(TeardownTest, RefusedTerminalsSkipTheCommandButNotTheRemoval) {
  with_teardown_command();
  const fs::path made = agent_worktree("made");
  const fs::path dirty = agent_worktree("dirty");
  write(dirty / "wip.txt", "work in progress");
  pty::DISABLED = true;
  teardown(chat("s-1"), created({made}), false);
  EXPECT_FALSE(registered(made));
  EXPECT_EQ(torn_down(), "");
  EXPECT_EQ(LogCapture::get().count({"teardown command skipped: --no-terminal", "session=s-1", made.native()}), 1u);
  // A worktree that stays is refused the command all the same, before its changes keep it.
  teardown(chat("s-2"), created({dirty}), false);
  EXPECT_TRUE(registered(dirty));
  EXPECT_EQ(torn_down(), "");
  EXPECT_EQ(LogCapture::get().count({"teardown command skipped: --no-terminal", "session=s-2", dirty.native()}), 1u);
}

TEST_F(TeardownTest, ACreatedWorktreeIsUndoneUnlessKept) {
  auto make = [&](const std::string& branch) {
    auto made = engine->worktrees().store()->create_or_reuse(repo, qz::worktrees::workspace_id(repo.native()), branch,
                                                             std::nullopt);
    EXPECT_TRUE(made.ok());
    EXPECT_TRUE(made->second.has_value());
    return std::make_pair(made->first.path,
                          CreatedWorktree(std::move(*made->second), "s-new", engine->worktrees().shared_from_this()));
  };
  {
    auto [path, guard] = make("kept");
    std::move(guard).keep();
    EXPECT_TRUE(registered(path));
  }
  EXPECT_TRUE(registered(store_worktree("kept")));

  fs::path undone;
  {
    auto [path, guard] = make("undone");
    undone = path;
    // A moved guard undoes once, through its new owner.
    CreatedWorktree moved(std::move(guard));
  }
  EXPECT_FALSE(registered(undone));
  EXPECT_EQ(sh_trim(repo, "git branch --list undone"), "");
  EXPECT_EQ(LogCapture::get().count({"worktree of a failed create removed"}), 1u);
}

}  // namespace
}  // namespace qz::engine::testing
