// Put-away chats: the rule, the release of their worktrees (after hiding, per workspace, at start-up and
// after the idle reaper stopped them), and what keeps the worktrees in place.

#include "core/git/git_fixture.hpp"
#include "core/paths.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::session::SessionMeta;
using qz::testing::sh;
using qz::testing::sh_trim;
using qz::testing::write;
using rt::testing::LogCapture;

// Records the chats whose terminals were ended instead of ending real ones. The tests also use the
// list as a sign of how far a release has come.
struct TerminalServices : TerminalsPort {
  std::mutex m;
  std::vector<std::string> ended;
  rt::awaitable<void> end_chat_terminals(std::string id) override {
    // The lock is taken and dropped without a suspension in between, so the coroutine cannot hold
    // it while waiting.
    std::lock_guard g(m);
    ended.push_back(id);
    co_return;
  }
};

// Replaces the base fixture's database and engine with its own, so that the terminals port is the
// recording one and the wall clock can be set by a test.
class PutAwayTest : public EngineTest {
 protected:
  PutAwayTest() {
    svc = std::make_shared<TerminalServices>();
    // Must come before engine_ports(ports) below, which builds the engine's ports from this
    // struct.
    ports.terminals = svc;
    auto opened = core::db::Db::open(dir.path() / "put_away.sqlite3");
    EXPECT_TRUE(opened.ok());
    db = *opened;
    Engine::Options options;
    options.wall_clock_ms = [this] {
      // Read on each call, so a test can set the time after the engine has been created; zero
      // falls back to the real clock.
      const std::uint64_t set = wall_ms.load();
      return set != 0 ? set : core::now_ms();
    };
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports), std::move(options));
    qz::testing::isolate_git();
    base = fs::canonical(dir.path());
    repo = base / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }

  // A loaded chat that made a worktree of its own with its agent's command.
  std::pair<SessionPtr, fs::path> chat_with_worktree(const std::string& id) {
    auto s = load(id);
    const fs::path wt = base / ("wt-" + id);
    sh(repo, "git worktree add -q -b br-" + id + " '" + wt.native() + "'");
    // The worktree lies outside the chat's own folder, so this record is what ties the two
    // together and lets a release find it.
    SessionLocksForTests::edit_work(*s, [&](auto& w) { w.created_worktrees.insert(wt.native()); });
    return {s, wt};
  }
  bool registered(const fs::path& p) {
    // The newline after the path forces a match of the whole line; without it wt-s-1 would also be
    // found in wt-s-10.
    return sh(repo, "git worktree list --porcelain").find("worktree " + p.native() + "\n") != std::string::npos;
  }
  static void hide(const SessionPtr& s, std::optional<std::uint64_t> at) {
    s->update_meta([&](auto& m) { m.hidden_at = at; });
  }
  void hide_workspace(const std::string& path, std::optional<std::uint64_t> at) {
    engine->workspaces().table().replace(WorkspaceInfo{workspace_key("local", path), "local", path, std::nullopt, at});
  }
  void release(const std::string& id) {
    // The coroutine holds its own reference to the engine, which therefore lives as long as the
    // release runs.
    auto e = engine;
    run([e, id]() -> rt::awaitable<void> {
      auto op = e->worktrees().release_put_away_worktrees(id);
      co_await std::move(op);
    });
  }
  std::vector<std::string> ended() {
    std::lock_guard g(svc->m);
    return svc->ended;
  }
  std::shared_ptr<TerminalServices> svc;
  fs::path base, repo;
  std::atomic<std::uint64_t> wall_ms{0};  // the engine's wall clock while set; 0: the system's
};

// A chat is put away if it has a hide time of its own, or if its workspace was hidden at or after
// the chat's creation. Either one is enough.
TEST_F(PutAwayTest, TheRule) {
  const std::string proj = (dir.path() / "proj").string();
  SessionMeta m;
  m.host_id = "local";
  m.workspace_path = proj;
  m.created_at_ms = 100;
  // No workspace record: only the chat's own flag counts.
  EXPECT_FALSE(engine->workspaces().put_away(m));
  // The chat's own flag is not compared with its creation time: 1 is earlier than 100 and still
  // counts.
  m.hidden_at = 1;
  EXPECT_TRUE(engine->workspaces().put_away(m));
  m.hidden_at.reset();

  // Hidden at 100: chats made at 99 and 100 are covered, one made at 101 is not.
  hide_workspace(proj, 100);
  EXPECT_TRUE(engine->workspaces().put_away(m));
  m.created_at_ms = 99;
  EXPECT_TRUE(engine->workspaces().put_away(m));
  m.created_at_ms = 101;
  EXPECT_FALSE(engine->workspaces().put_away(m));
  // Another host's workspace of the same path is another workspace.
  m.created_at_ms = 1;
  // The creation time of 1 would satisfy the rule, so the host is the one reason for the different
  // answer.
  m.host_id = "h-2";
  EXPECT_FALSE(engine->workspaces().put_away(m));
  m.host_id = "local";

  // Shown again.
  {
    engine->workspaces().table().update(workspace_key("local", proj), "local", proj,
                                        [](WorkspaceInfo& w) { w.hidden_at.reset(); });
  }
  EXPECT_FALSE(engine->workspaces().put_away(m));
  // The workspace is visible again, yet the chat's own flag still puts it away.
  m.hidden_at = 7;
  EXPECT_TRUE(engine->workspaces().put_away(m));
}

TEST_F(PutAwayTest, ReleaseEndsTerminalsAndSavesAndRemovesTheChatsWorktrees) {
  auto [s, wt] = chat_with_worktree("s-1");
  // An uncommitted file, which removing the worktree would lose if the release did not save it
  // first.
  write(wt / "wip.txt", "unfinished");
  hide(s, 5);
  release("s-1");
  EXPECT_FALSE(registered(wt));
  EXPECT_EQ(ended(), std::vector<std::string>{"s-1"});
  // The saved work is on a branch under quillory/. The listing has to yield a single name, because
  // it goes straight into the git show command below.
  const std::string saved = sh_trim(repo, "git for-each-ref --format='%(refname:short)' refs/heads/quillory/");
  EXPECT_EQ(sh_trim(repo, "git show " + saved + ":wip.txt"), "unfinished");
  // The chat keeps its transcript and its place in the engine.
  EXPECT_TRUE(engine->chats().table().get_daemon_session("s-1"));
}

// The release applies the rule itself: a visible chat keeps its worktree and its terminals, and an
// unknown id is ignored.
TEST_F(PutAwayTest, ReleaseLeavesChatsThatAreNotPutAwayOrNotHeld) {
  auto [s, wt] = chat_with_worktree("s-1");
  release("s-1");
  release("s-unknown");
  EXPECT_TRUE(registered(wt));
  EXPECT_TRUE(ended().empty());
}

TEST_F(PutAwayTest, AChatStillAtWorkKeepsItsWorktrees) {
  auto [s, wt] = chat_with_worktree("s-1");
  go_live("s-1", s, "hang\n");
  // The running state is what protects the chat here; the next test has a live harness as well,
  // but an idle chat, and there the harness is stopped.
  s->update_meta([&](auto& m) { m.state = protocol::ids::SessionState::running; });
  hide(s, 5);
  release("s-1");
  EXPECT_TRUE(registered(wt));
  EXPECT_TRUE(s->live_copy().has_value());
  EXPECT_EQ(LogCapture::get().count({"archived chat still at work; its worktree is kept for now", "session=s-1"}), 1u);
}

// A live harness alone does not keep a worktree. It is stopped before the folder is removed, so
// nothing is left running in it.
TEST_F(PutAwayTest, AChatIdleInItsHarnessIsStoppedThenReleased) {
  auto [s, wt] = chat_with_worktree("s-1");
  go_live("s-1", s, "hang\n");
  hide(s, 5);
  release("s-1");
  EXPECT_FALSE(s->live_copy().has_value());
  EXPECT_FALSE(registered(wt));
}

// The rule has to be applied again once the gate is won, since the chat may have changed during
// the wait. One chat is shown again and the other leaves the table; both worktrees must survive.
TEST_F(PutAwayTest, ShownArchivedOrDeletedWhileWaitingLeavesTheWorktrees) {
  auto [shown, shown_wt] = chat_with_worktree("s-1");
  auto [gone, gone_wt] = chat_with_worktree("s-2");
  hide(shown, 5);
  hide(gone, 5);
  // Another lifecycle operation holds the gate while the releases start.
  auto gate = run([e = engine]() -> rt::awaitable<rt::WriteGuard> {
    // Held for writing, so the releases below cannot go on to remove anything until the guard is
    // dropped.
    auto g = co_await engine::EngineLocksForTests::worktree_gate(*e).write();
    co_return g;
  });
  auto e = engine;
  auto first = spawn(ex(), e->worktrees().release_put_away_worktrees("s-1"));
  auto second = spawn(ex(), e->worktrees().release_put_away_worktrees("s-2"));
  // Terminals are ended before the gate is taken, so two entries prove that both releases have
  // passed their first check.
  ASSERT_TRUE(eventually([&] { return ended().size() == 2; }));
  // Gives both releases time to reach the gate, so that the changes below happen while they wait.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });

  hide(shown, std::nullopt);
  { engine->chats().table().sessions().erase_if_same("s-2", engine->chats().table().get_daemon_session("s-2")); }
  { auto released = std::move(gate); }
  run([first, second]() mutable -> rt::awaitable<void> {
    co_await first.join();
    co_await second.join();
  });
  EXPECT_TRUE(registered(shown_wt));
  EXPECT_TRUE(registered(gone_wt));
  // Giving up at this point is a normal outcome and leaves no log line about worktrees.
  EXPECT_EQ(LogCapture::get().count({"worktree"}), 0u);
}

TEST_F(PutAwayTest, TheStartUpSweepReleasesEveryPutAwayChat) {
  // Nothing put away: nothing happens.
  auto [visible, visible_wt] = chat_with_worktree("s-visible");
  engine->worktrees().start_put_away_sweep();
  // Nothing is expected to happen, so there is no condition to wait for; settling gives a wrong
  // release the chance to show itself.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_TRUE(ended().empty());

  auto [hidden, hidden_wt] = chat_with_worktree("s-hidden");
  hide(hidden, 5);
  auto [in_ws, in_ws_wt] = chat_with_worktree("s-in-ws");
  // Put away through its workspace and not by a flag of its own: the chat was made at 1 and the
  // workspace is hidden at 10.
  in_ws->update_meta([&](auto& m) { m.workspace_path = "/elsewhere/ws"; });
  hide_workspace("/elsewhere/ws", 10);
  engine->worktrees().start_put_away_sweep();
  ASSERT_TRUE(eventually([&] { return !registered(hidden_wt) && !registered(in_ws_wt); }));
  EXPECT_TRUE(registered(visible_wt));
  auto seen = ended();
  // The order in which the releases end their terminals is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"s-hidden", "s-in-ws"}));
}

// With a hide time of 10, s-before (made at 5) is put away and s-after (made at 50) is not.
// s-other is put away by the rule too, but it belongs to /w/b, and the release is asked for /w/a
// alone.
TEST_F(PutAwayTest, HidingAWorkspaceReleasesItsChatsMadeBeforeThat) {
  auto [before, before_wt] = chat_with_worktree("s-before");
  auto [after, after_wt] = chat_with_worktree("s-after");
  auto [other, other_wt] = chat_with_worktree("s-other");
  for (const auto& [s, ws, created] :
       {std::tuple{before, "/w/a", 5}, std::tuple{after, "/w/a", 50}, std::tuple{other, "/w/b", 5}}) {
    s->update_meta([&](auto& m) {
      m.workspace_path = ws;
      m.created_at_ms = static_cast<std::uint64_t>(created);
    });
  }
  hide_workspace("/w/a", 10);
  hide_workspace("/w/b", 10);
  engine->worktrees().release_put_away_project("ws:local:/w/a");
  ASSERT_TRUE(eventually([&] { return !registered(before_wt); }));
  // Both chats of the workspace got a release task; the later one applied the rule and stopped.
  ASSERT_TRUE(eventually([&] { return ended().size() == 1; }));
  // Lets remaining tasks finish, so that a wrong removal would be seen by the checks below.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_TRUE(registered(after_wt));
  EXPECT_TRUE(registered(other_wt));
  EXPECT_EQ(ended(), std::vector<std::string>{"s-before"});
}

TEST_F(PutAwayTest, TheReaperReleasesAPutAwayChatRightAfterStoppingIt) {
  auto [s, wt] = chat_with_worktree("s-1");
  go_live("s-1", s, "hang\n");
  hide(s, 5);
  // Last event at 0 and a clock of 1,000,000 ms make the chat idle for 1,000,000 ms, well over the
  // limit of 60,000 passed to the reaper.
  s->last_event_ms.store(0);
  wall_ms = 1'000'000;
  auto e = engine;
  run([e]() -> rt::awaitable<void> {
    auto op = e->chats().reap_idle(60'000);
    co_await std::move(op);
  });
  // Checked without polling: both the stop and the removal are complete when reap_idle returns.
  EXPECT_FALSE(s->live_copy().has_value());
  EXPECT_FALSE(registered(wt));
}

// The terminal of a chat opens in its checkout; a put-away chat, an unknown one or a folder that cannot be
// prepared get their message instead.
TEST_F(PutAwayTest, TheTerminalFolderOfAChat) {
  // The answer is either a folder or a message for the user, so each comparison checks the kind as
  // well as the value.
  auto answer = [&](const std::string& id) { return engine->worktrees().chat_shell_dir(id); };
  using Answer = std::variant<fs::path, std::string>;

  EXPECT_EQ(answer("s-nope"), Answer(std::string("unknown chat s-nope")));

  fs::create_directories(dir.path() / "proj");
  load("s-folder");
  // Without a branch the chat's own folder is the answer and no worktree is made.
  EXPECT_EQ(answer("s-folder"), Answer(dir.path() / "proj"));

  auto branch = load("s-branch");
  // A branch other than the one checked out in the main folder makes the chat need a worktree,
  // which the first call creates.
  branch->update_meta([&](auto& m) {
    m.workspace_path = repo.string();
    m.branch = "feat";
  });
  auto made = answer("s-branch");
  ASSERT_TRUE(std::holds_alternative<fs::path>(made)) << std::get<std::string>(made);
  const fs::path tree = std::get<fs::path>(made);
  EXPECT_NE(tree, repo);
  EXPECT_EQ(sh_trim(tree, "git branch --show-current"), "feat");
  EXPECT_EQ(answer("s-branch"), Answer(tree));  // reused, not made again

  const Answer archived(std::string("this chat is archived; restore it to open its terminal"));
  auto hidden = load("s-hidden");
  hide(hidden, 5);
  EXPECT_EQ(answer("s-hidden"), archived);
  hide_workspace(repo.string(), 10);  // hidden after s-branch was made (at 1)
  // The worktree still exists, but the hidden workspace covers this chat (1 is before 10), so it
  // gets the message and not the folder.
  EXPECT_EQ(answer("s-branch"), archived);

  // Not put away, so the answer comes from preparing the folder: a missing one is reported with
  // its path and is not created.
  auto gone = load("s-gone");
  gone->update_meta([&](auto& m) { m.workspace_path = (dir.path() / "gone").string(); });
  EXPECT_EQ(answer("s-gone"), Answer("workspace_path `" + (dir.path() / "gone").string() + "` is not a directory"));
}

}  // namespace
}  // namespace qz::engine::testing
