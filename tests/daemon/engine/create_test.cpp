// Session creation with the fake harness behind a test adapter: the record it makes, its refusals, and
// that every failure leaves no row, folder, process row or loaded chat behind.

#include <thread>

#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/switches/switches.hpp"
#include "support/text.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;

// Stands in for both ports the engine reaches outward through, so a test can see which environment
// a creation handed to the harness side. `adapter` is read at each adapter_for call, which lets a
// test swap in a fresh one between two creations.
struct FakeServices : HarnessPort, AccountsPort {
  std::shared_ptr<FakeAdapter> adapter;
  std::vector<StoredAccount> stored;
  std::mutex m;
  std::vector<EnvPairs> envs;  // the environment of each harness the engine asked for
  rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness, EnvPairs env) override {
    {
      // The lock covers only the push, and the block ends before the co_return, so the mutex is
      // not held as the coroutine finishes.
      std::lock_guard g(m);
      envs.push_back(std::move(env));
    }
    co_return AdapterGrant{adapter, nullptr};
  }
  Result<std::vector<StoredAccount>> read_accounts(std::string_view) override { return stored; }
  EnvPairs account_env(std::string_view agent_id, const std::optional<std::string>& account) override {
    // No account means no variable at all, not an empty one. With one, agent "claude" and account
    // "work" give QZ_TEST_ACCOUNT=claude/work, which the account test reads back from `envs`.
    if (!account) return {};
    return {{"QZ_TEST_ACCOUNT", std::string(agent_id) + "/" + *account}};
  }
};

// An engine over a temporary folder and a real database file, with only the harness and account
// ports faked. Rows can therefore be checked through the stores, past the engine.
class CreateTest : public EngineTest {
 protected:
  CreateTest() {
    fake = std::make_shared<FakeServices>();
    fake->adapter = std::make_shared<FakeAdapter>(ex(), script("hang\n"));
    // Both ports point at the one fake and are set before Engine::create is given them. The "proj"
    // folder has to exist as well, because params() names it and a path that is no directory is
    // refused.
    ports.harness = fake;
    ports.accounts = fake;
    db = *core::db::Db::open(dir.path() / "create.sqlite3");
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    fs::create_directories(dir.path() / "proj");
  }

  // Runs one creation to its end and returns its result. The coroutine works on its own copies of
  // the engine pointer and the parameters, so a caller may change `p` and call again.
  Result<protocol::session::SessionMeta> create(CreateSessionParams p) {
    auto e = engine;
    return run([e, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
      auto op = e->chats().launcher().create_session(p);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  // The smallest request that succeeds: an existing folder and a harness name. The id, account,
  // worktree and approval mode stay unset, and tests fill in just what they are about.
  CreateSessionParams params(std::string harness = "claude") {
    CreateSessionParams p;
    p.workspace_path = (dir.path() / "proj").string();
    p.harness = std::move(harness);
    return p;
  }
  // Nothing of chat `id` is left anywhere.
  void expect_no_trace(const std::string& id) {
    // Looks in the loaded table first, then in the database through a store of its own, since a
    // chat can be missing from one and still be in the other. An ASSERT here returns from this
    // helper only; the calling test goes on.
    EXPECT_FALSE(engine->chats().table().get_daemon_session(id));
    auto row = core::db::SessionStore(db).get_session(id);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(*row);
    auto procs = core::db::ProcessStore(db).list_processes();
    ASSERT_TRUE(procs.ok());
    // Process rows are searched by session id instead of expecting an empty list, as other chats
    // in the test may own rows.
    for (const auto& r : *procs) EXPECT_NE(r.session_id, id);
    // A plain file at this path counts as a trace too, not just a folder.
    EXPECT_FALSE(fs::exists(engine->chats().table().session_dir(id)));
    // A creation that ended leaves no record of what it was making.
    EXPECT_TRUE(!fs::exists(provisional::folder(engine->data_dir())) ||
                fs::is_empty(provisional::folder(engine->data_dir())));
    // This count, like the provisional folder above, covers the whole engine and not just `id`, so
    // call the helper only when no other creation is under way.
    EXPECT_EQ(engine->chats().table().sessions().reserved_count(), 0u);
  }

  std::shared_ptr<FakeServices> fake;
};

TEST_F(CreateTest, MakesTheRecordInstallsTheChatAndStartsItsPump) {
  auto p = params("claude_code");
  p.title = "First";
  p.approval_mode = "ask";
  // Read before the creation, so that the check below proves exactly one step of the list version:
  // a second step or none would both fail.
  auto before = engine->subs()->list_version();
  auto made = create(p);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(is_session_id(made->id)) << made->id;
  // The record holds the resolved path. The temporary folder may itself lie behind a symbolic
  // link, so the expected value is made canonical too.
  EXPECT_EQ(made->workspace_path, fs::canonical(dir.path() / "proj").string());
  EXPECT_EQ(made->title, "First");
  EXPECT_EQ(made->approval_mode, "ask");
  EXPECT_EQ(made->harness, protocol::ids::Harness::claude_code);
  EXPECT_FALSE(made->agent);
  EXPECT_GT(made->created_at_ms, 0u);
  EXPECT_EQ(engine->subs()->list_version(), before + 1);
  auto s = engine->chats().table().get_daemon_session(made->id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->live_copy());
  EXPECT_TRUE(fs::exists(engine->chats().table().session_dir(made->id) / "events.jsonl"));
  auto row = core::db::SessionStore(db).get_session(made->id);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->title, "First");
  // The workspace is keyed by "ws:local:" and the resolved path. A creation without a worktree
  // stores the choice "folder"; one with a worktree stores "worktree".
  EXPECT_EQ(*core::db::WorkspaceStore(db).workspace_worktree_choice("ws:local:" + made->workspace_path), "folder");
}

TEST_F(CreateTest, HarnessAndApprovalModeTexts) {
  for (const char* h : {"claude", "claude_code", "codex", "acp"}) EXPECT_TRUE(create(params(h)).ok()) << h;
  // Names match exactly, including case, and an empty name is refused like an unknown one. The
  // code -32602 is JSON-RPC's "invalid params".
  for (const char* h : {"Claude", ""}) {
    auto r = create(params(h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(wire::into_rpc_error(r.error()),
              (wire::RpcError{-32602, std::string("unsupported harness `") + h +
                                          "` (expected one of: codex, opencode, claude, claude_code, acp)"}));
  }
  struct Mode {
    std::optional<std::string> asked;
    std::string got;
  };
  // Only the exact text "ask" gives "ask". Everything else, "ASK", the empty text and no value
  // included, becomes "auto" and is not refused.
  for (const auto& m :
       std::vector<Mode>{{"ask", "ask"}, {"auto", "auto"}, {"ASK", "auto"}, {"", "auto"}, {std::nullopt, "auto"}}) {
    auto p = params();
    p.approval_mode = m.asked;
    auto r = create(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->approval_mode, m.got);
  }
  auto acp = create(params("acp"));
  ASSERT_TRUE(acp.ok());
  // The default agent name is expected only where ACP_AGENT_CMD is unset, because the variable
  // comes from the machine running the test.
  if (!std::getenv("ACP_AGENT_CMD")) { EXPECT_EQ(acp->agent, "claude-code-acp"); }
}

TEST_F(CreateTest, FoldersAreExpandedAndResolved) {
  const char* old = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards
  // `old` serves only as a flag that HOME was set.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  fs::create_directory_symlink(dir.path() / "proj", dir.path() / "link");
  auto p = params();
  // Two steps are under test: "~/link" expands to the link in the temporary folder, and the link
  // then resolves to "proj", which is what the record must show.
  p.workspace_path = "~/link";
  auto r = create(p);
  std::ofstream(dir.path() / "afile") << "x";
  p.workspace_path = "~/afile";
  auto refused = create(p);
  // HOME is put back before the first ASSERT, since a failing ASSERT returns at once and later
  // tests would run with the temporary folder as home.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->workspace_path, fs::canonical(dir.path() / "proj").string());
  ASSERT_FALSE(refused.ok());
  // The message names the expanded path, not the "~/afile" that was asked for.
  EXPECT_EQ(wire::into_rpc_error(refused.error()),
            (wire::RpcError{-32602, "workspace_path `" + (dir.path() / "afile").string() + "` is not a directory"}));

  // A NUL byte would name the folder before it to the system: the chat would run there.
  p.workspace_path = (dir.path() / "proj").string() + std::string("\0/../elsewhere", 15);
  // The explicit length given to std::string is what keeps the NUL and the text after it; built
  // from the bare literal, the string would end at the NUL and the path would be plain "proj".
  auto nul = create(p);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(wire::into_rpc_error(nul.error()),
            (wire::RpcError{-32602, "workspace_path `" + p.workspace_path + "` is not a directory"}));
}

TEST_F(CreateTest, CallerChosenIdsAreCheckedAgainstTheTableAndTheDatabase) {
  auto p = params();
  // A chosen id must be "s-" and a lowercase UUID, and it also names the chat's folder. The list
  // tries a path, a short id, a capital prefix, capital hex digits and an empty text, which is
  // refused and not taken as "no id asked".
  for (const char* bad :
       {"../../etc", "s-1", "S-0b0e2b1a-2f4c-4d3e-9a1b-123456789abc", "s-0B0E2B1A-2F4C-4D3E-9A1B-123456789ABC", ""}) {
    p.session_id = bad;
    auto r = create(p);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_params);
  }
  // An archived chat is not loaded, but its row and folder are still its own.
  const std::string archived = "s-0b0e2b1a-2f4c-4d3e-9a1b-123456789abc";
  // The row is written straight through the store, so the engine's table knows nothing of it and
  // only a look in the database can find the clash.
  protocol::session::SessionMeta old;
  old.id = archived;
  old.host_id = "local";
  old.workspace_path = "/old";
  old.title = "keep me";
  old.archived = true;
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(old).ok());
  p.session_id = archived;
  auto r = create(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()), (wire::RpcError{-32602, "session " + archived + " already exists"}));
  // The refusal must also leave the old row as it was: an upsert made before the check would have
  // replaced the title.
  EXPECT_EQ((*core::db::SessionStore(db).get_session(archived))->title, "keep me");

  // Two creations racing for one fresh id: exactly one wins.
  const std::string fresh = "s-" + text::uuid_v4();
  p.session_id = fresh;
  auto e = engine;
  auto results = run([this, e, p]() -> rt::awaitable<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<Result<protocol::session::SessionMeta>>> hs;
    // All four creations are spawned before the first join, so they are under way together.
    // Joining inside this loop would run them one after another and test no race.
    for (int i = 0; i < 4; ++i) hs.push_back(spawn(ex, e->chats().launcher().create_session(p)));
    std::vector<bool> oks;
    for (auto& h : hs) {
      auto r = co_await h.join();
      oks.push_back(r.ok());
    }
    co_return oks;
  });
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);
  // After the race the id belongs to the winner, so a fifth attempt is refused in the same words
  // as for the archived chat.
  auto again = create(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "session " + fresh + " already exists");
}

TEST_F(CreateTest, FailuresLeaveNothingBehind) {
  auto p = params();
  const std::string id = "s-" + text::uuid_v4();
  // The id is chosen here because a failed creation returns none, and expect_no_trace needs one to
  // look for.
  p.session_id = id;

  fake->adapter->fail("start", "boom");
  auto r = create(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()), (wire::RpcError{-32000, "ClaudeCode adapter start failed: boom"}));
  expect_no_trace(id);

  // The log cannot be opened: the started harness is shut down and stopped again.
  fake->adapter = std::make_shared<FakeAdapter>(ex(), script("hang\n"));
  // The adapter was replaced above because a failure set with fail() stays until heal(). A plain
  // file is now put where the chat's folder must go, so the creation fails after the harness has
  // started.
  fs::create_directories(dir.path() / "sessions");
  std::ofstream(engine->chats().table().session_dir(id)) << "in the way";
  r = create(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::other);
  // The new adapter counts from zero, so 1 means this failed creation stopped it exactly once.
  EXPECT_EQ(fake->adapter->stops(), 1);
  // This also requires the file that stood in the way to be gone, as it lies at the chat's folder
  // path.
  expect_no_trace(id);

  auto wt = params();
  wt.worktree = WorktreeRequest{"feature", std::nullopt};
  r = create(wt);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::other);  // the folder is no git repository
  EXPECT_TRUE(r.error().message().starts_with("worktree create/reuse for branch 'feature' failed: "))
      << r.error().message();

  // An engine given no ports shows the failure to construct an adapter, a step before the start
  // failure above. This local `db` hides the fixture's member, while expect_no_trace goes on
  // reading the fixture's own.
  auto db = core::db::Db::open(dir.path() / "bare.sqlite3");
  auto plain = *Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports());
  auto none = run([plain, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
    auto op = plain->chats().launcher().create_session(p);
    auto res = co_await std::move(op);
    co_return res;
  });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      wire::into_rpc_error(none.error()),
      (wire::RpcError{-32000, "ClaudeCode adapter construction failed: the claude_code adapter is not in this build"}));
  // `stored` is empty in this test, so the account "work" is unknown and the request is refused as
  // invalid.
  auto named = params();
  named.account = "work";
  EXPECT_EQ(create(named).error().kind(), ErrorKind::invalid_params);
  expect_no_trace(id);
}

// Turns the base fixture's "proj" folder into a git repository with one commit on "main", so that
// new branches have something to start from. `repo` is canonical, so it compares equal to the
// paths in session records.
class WorktreeCreateTest : public CreateTest {
 protected:
  WorktreeCreateTest() {
    qz::testing::isolate_git();
    repo = fs::canonical(dir.path() / "proj");
    qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }
  // The file is written but never committed, so a new worktree does not contain it; the setup is
  // taken from the repository folder.
  void setup_file(const std::string& text) { qz::testing::write(repo / ".quillory" / "worktree.toml", text); }
  // A creation returns without waiting for the setup command. This waits for the setup of chat
  // `id` and gives its failure as an error; call it before looking at anything the setup makes.
  Result<void> wait_setup(const std::string& id) {
    auto setups = engine->worktrees().setup_waits();
    return run([setups, id]() -> rt::awaitable<Result<void>> {
      auto op = setups->wait(id);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  CreateSessionParams in_worktree(std::string branch) {
    auto p = params();
    p.worktree = WorktreeRequest{std::move(branch), std::nullopt};
    return p;
  }
  fs::path repo;
};

TEST_F(WorktreeCreateTest, TheChatWorksInTheBranchsWorktreeAfterItsSetup) {
  setup_file("setup = \"echo $QUIL_WORKTREE > made.txt\"\n");
  auto made = create(in_worktree("feature/x"));
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->workspace_path, repo.string());
  EXPECT_EQ(made->branch, "feature/x");
  // Installed: the record of what the creation was making is gone, the worktree is the chat's.
  EXPECT_TRUE(fs::is_empty(provisional::folder(engine->data_dir())));
  auto live = engine->chats().table().get_daemon_session(made->id)->live_copy();
  ASSERT_TRUE(live);
  // The record's workspace_path stays the repository the user chose; only the live copy's cwd
  // points at the worktree, which lies under the engine's worktree root.
  const fs::path tree = live->cwd;
  EXPECT_EQ(live->repo_root, repo.string());
  EXPECT_TRUE(tree.string().starts_with(engine->worktrees().root().string())) << tree;
  EXPECT_EQ(qz::testing::sh_trim(tree, "git branch --show-current"), "feature/x");

  // Without this wait made.txt might not exist yet. Its text then shows that QUIL_WORKTREE holds
  // the name of the worktree's folder.
  ASSERT_TRUE(wait_setup(made->id).ok());
  EXPECT_EQ(qz::testing::sh_trim(tree, "cat made.txt"), tree.filename().string());
  EXPECT_EQ(*core::db::WorkspaceStore(db).workspace_worktree_choice("ws:local:" + repo.string()), "worktree");

  // A second chat on the branch reuses the worktree.
  auto again = create(in_worktree("feature/x"));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(engine->chats().table().get_daemon_session(again->id)->live_copy()->cwd, tree.string());
  EXPECT_TRUE(wait_setup(again->id).ok());
}

TEST_F(WorktreeCreateTest, AFailedSetupRefusesPromptsAndAFailedCreationTakesItsWorktreeBack) {
  setup_file("setup = \"echo broken; exit 3\"\n");
  auto made = create(in_worktree("bad"));
  // A failing setup does not fail the creation. It comes out in the wait, and again as the refusal
  // of the first prompt, which carries the command's own output.
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto waited = wait_setup(made->id);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().message().starts_with("worktree setup failed; fix it and start the chat again\n"))
      << waited.error().message();
  auto e = engine;
  const std::string id = made->id;
  auto prompted = run([e, id]() -> rt::awaitable<Result<std::string>> {
    auto op = e->chats().turns().prompt(id, {protocol::items::TextBlock{"hi"}});
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(prompted.ok());
  EXPECT_NE(prompted.error().message().find("broken"), std::string::npos) << prompted.error().message();

  // The harness does not start: the worktree made for this creation goes again, with its branch, before
  // the answer (an archive or delete right after it cannot overlap the undo).
  fake->adapter->fail("start", "boom");
  auto failed = create(in_worktree("gone"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(qz::testing::sh_trim(repo, "git branch --list gone"), "");
  // git lists one worktree a line, so 2 is the repository and "bad"; a leftover "gone" would make
  // it 3.
  EXPECT_EQ(qz::testing::sh_trim(repo, "git worktree list | wc -l"), "2");  // main and "bad"
}

TEST_F(WorktreeCreateTest, RefusalsBeforeAnythingIsMade) {
  setup_file("setup = [broken\n");
  auto unreadable = create(in_worktree("a"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::invalid_params);

  setup_file("setup = \"true\"\n");
  // The switch is global to the process, so it is set back right after the creation, before any
  // ASSERT can return and leave it on for later tests.
  pty::DISABLED.store(true);
  auto no_shell = create(in_worktree("a"));
  pty::DISABLED.store(false);
  ASSERT_FALSE(no_shell.ok());
  EXPECT_EQ(no_shell.error().message(),
            "the setup command in .quillory/worktree.toml is turned off on this gateway (--no-terminal)");
  // One line is the repository itself, so neither refusal made a worktree, though both asked for
  // branch "a".
  EXPECT_EQ(qz::testing::sh_trim(repo, "git worktree list | wc -l"), "1");
}

}  // namespace
}  // namespace qz::engine::testing

namespace qz::engine::testing {
namespace {

// The account a chat is created on goes through the harness's account store: a stored or built-in one is
// the chat's account (record, row, the harness's environment), an unknown one is refused with the store's
// words and leaves nothing behind, and none asked leaves the chat on the harness's own sign-in.
TEST_F(CreateTest, TheAccountIsResolvedByTheAccountStoreAndStored) {
  fake->stored = {{"work", "Work", "claude_oauth_token"}};
  struct Case {
    std::optional<std::string> asked;
    std::optional<std::string> account;  // none: refused when `refusal` is set, else no account
    std::string refusal;
  };
  // Only "work" is in `stored`; "login" succeeds without being there, as the built-in one. The
  // last two are unknown, and the message names both the account and the harness.
  const Case cases[] = {
      {"work", "work", ""},
      {"login", "login", ""},
      {std::nullopt, std::nullopt, ""},
      {"home", std::nullopt, "no account `home` for `claude`"},
      {"held", std::nullopt, "no account `held` for `claude`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("(none)"));
    auto p = params();
    p.account = c.asked;
    p.session_id = "s-" + text::uuid_v4();
    // Cleared for each case, so the counts below speak of this creation alone: one environment
    // when it succeeds, none when it is refused.
    fake->envs.clear();
    auto made = create(p);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(wire::into_rpc_error(made.error()), (wire::RpcError{-32602, c.refusal}));
      // An unknown account is refused before a harness is even asked for.
      EXPECT_TRUE(fake->envs.empty());
      expect_no_trace(*p.session_id);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    // The account must agree in the answer, the loaded chat and the database row; then the
    // harness's environment is checked.
    EXPECT_EQ(made->account, c.account);
    EXPECT_EQ(engine->chats().table().get_daemon_session(made->id)->meta_copy().account, c.account);
    auto row = core::db::SessionStore(db).get_session(made->id);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->account, c.account);
    ASSERT_EQ(fake->envs.size(), 1u);
    std::optional<std::string> env_account;
    for (const auto& [name, value] : fake->envs[0])
      if (name == "QZ_TEST_ACCOUNT") env_account = value;
    // For "work" the variable must be "claude/work". With no account it must be missing, so the
    // chat stays on the harness's own sign-in.
    EXPECT_EQ(env_account, c.account ? std::optional<std::string>("claude/" + *c.account) : std::nullopt);
  }
}

}  // namespace
}  // namespace qz::engine::testing
