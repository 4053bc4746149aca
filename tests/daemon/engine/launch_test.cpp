// Bringing stored chats back to a harness: the launch description and the folder, the harness session id a
// chat resumes from (recovered from the wire log when missing), the shared runtimes with their leases,
// ensure_live under concurrent callers, and the adapters `qz serve` is built with.

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>

#include "adapters/agents/acp/adapter.hpp"
#include "core/db/collab_store.hpp"
#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/codex/adapter.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/app/daemon.hpp"
#include "daemon/app/serve.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "sys/fs.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using protocol::ids::Harness;
using protocol::session::SessionMeta;
using rt::testing::LogCapture;

// A fake harness adapter that records each resume and can fail the next ones with scripted errors.
class ResumeAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  // Records the call and takes its scripted error before it first suspends, so concurrent resumes
  // get their errors in the order they arrive. The inner block ends the lock before the sleep: a
  // mutex must not stay locked across a suspension, where another coroutine on the same thread
  // could want it.
  rt::awaitable<Result<adapters::HandlePtr>> resume(adapters::SessionSpec spec, std::string id) override {
    std::optional<Error> failure;
    {
      std::lock_guard l(m);
      // Recorded before the outcome is known, so the size of the list counts attempts, failed ones
      // included.
      resumes.emplace_back(spec, id);
      if (!failures.empty()) {
        failure = failures.front();
        failures.pop_front();
      }
    }
    // Long enough for every concurrent caller to be waiting.
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    if (failure) co_return *failure;
    auto op = FakeAdapter::resume(std::move(spec), std::move(id));
    auto r = co_await std::move(op);
    co_return r;
  }
  // Empty while reports is unset, which plays a harness that reports no session id.
  std::optional<std::string> harness_session_id(const adapters::Handle&) const override {
    std::lock_guard l(m);
    return reports;
  }
  // Counted here on top of the base adapter's own stops(), so a test can check that a harness was
  // let go through this call.
  rt::awaitable<Result<void>> shutdown(adapters::HandlePtr h) override {
    ++shutdowns;
    auto op = FakeAdapter::shutdown(std::move(h));
    auto r = co_await std::move(op);
    co_return r;
  }

  // Mutable because harness_session_id is const and still has to lock it.
  mutable std::mutex m;
  std::vector<std::pair<adapters::SessionSpec, std::string>> resumes;
  // Used up from the front, one for each resume. Once it is empty, resumes go through to the fake
  // harness.
  std::deque<Error> failures;
  std::optional<std::string> reports;
  std::atomic<int> shutdowns{0};
};

// An OpenCode runtime stand-in: alive until told otherwise.
class RuntimeAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  // A test sets the flag to false to play a runtime that died on its own, without a stop having
  // been asked for.
  bool alive() const override { return live; }
  std::atomic<bool> live{true};
};

// One object stands behind three ports of the engine and records what the launcher asks of each,
// so a test can check both the result and the calls that led to it. The mutex guards the lists
// while coroutines append to them.
struct LaunchServices : HarnessPort, CollabPort, AccountsPort {
  std::shared_ptr<ResumeAdapter> adapter;
  // Asked again for each launch, so a test can switch it between two launches of the same engine.
  bool collab = false;
  std::mutex m;
  // The chat ids in the order of minting, with one entry per token, so a chat launched twice
  // appears twice.
  std::vector<std::string> minted;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_asked;
  std::vector<std::shared_ptr<RuntimeAdapter>> built;
  // Runs parallel to built: entry i holds the collaboration settings that runtime i was built
  // with, or none.
  std::vector<std::optional<adapters::RuntimeCollab>> built_collab;
  rt::Executor ex;
  std::string script;

  // Hands out the same recording adapter for every harness and environment, with no lease, since
  // nothing here is shared and counted.
  rt::awaitable<Result<AdapterGrant>> adapter_for(Harness, EnvPairs) override {
    co_return AdapterGrant{adapter, nullptr};
  }
  rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> build_runtime(
      Harness, EnvPairs, std::optional<adapters::RuntimeCollab> c) override {
    // Keeps the first build unfinished long enough for a second request to arrive, which is what
    // puts the rule of one runtime per key to the test. The lock is taken only after this
    // suspension.
    co_await rt::sleep_for(std::chrono::milliseconds(10));
    auto a = std::make_shared<RuntimeAdapter>(ex, script);
    std::lock_guard g(m);
    built.push_back(a);
    built_collab.push_back(std::move(c));
    co_return std::shared_ptr<adapters::Adapter>(a);
  }
  bool collab_enabled() override { return collab; }
  // The number in the token is the size of the list after the append, so the first is tok-1, the
  // second tok-2, and no two are alike.
  std::optional<std::string> mint_chat_token(const std::string& id) override {
    std::lock_guard g(m);
    minted.push_back(id);
    return "tok-" + std::to_string(minted.size());
  }
  // Echoes its arguments as the environment, so spec.env shows which agent name and account were
  // asked for. A chat without an account shows up as "default".
  EnvPairs account_env(std::string_view agent, const std::optional<std::string>& account) override {
    std::lock_guard g(m);
    env_asked.emplace_back(std::string(agent), account);
    return {{"AGENT", std::string(agent)}, {"ACCOUNT", account.value_or("default")}};
  }
};

// Replaces the engine of the base fixture with one whose harness, collaboration and accounts ports
// all lead to svc.
class LaunchTest : public EngineTest {
 protected:
  LaunchTest() {
    svc = std::make_shared<LaunchServices>();
    svc->ex = ex();
    svc->script = script("hang\n");
    svc->adapter = std::make_shared<ResumeAdapter>(ex(), svc->script);
    // The ports must be filled in before Engine::create below, which gets them through
    // app::engine_ports.
    ports.harness = svc;
    ports.collab = svc;
    ports.accounts = svc;
    // A database in a file, so a second engine can open the same data, as the test of a fresh
    // start does.
    db = *core::db::Db::open(dir.path() / "launch.sqlite3");
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    // A bring-up refuses a chat whose folder does not exist, so the folder is made before any test
    // starts.
    fs::create_directories(dir.path() / "proj");
  }

  // Builds the description in memory only: nothing is stored and no chat is loaded, so a test that
  // needs a row upserts it itself. The "s-" in front of the UUID matters, because the resume id of
  // a Claude chat is the part after it.
  SessionMeta meta(Harness h, std::optional<std::string> agent = std::nullopt) {
    SessionMeta m;
    m.id = "s-" + text::uuid_v4();
    m.host_id = "local";
    m.workspace_path = (dir.path() / "proj").string();
    m.harness = h;
    m.agent = std::move(agent);
    return m;
  }

  // Looks the chat up in the table and runs ensure_live to its end. The coroutine captures its own
  // shared pointers to engine and chat, which keep both alive while it is suspended.
  Result<LiveAdapter> ensure(const std::string& id) {
    auto e = engine;
    auto s = engine->chats().table().get_daemon_session(id);
    return run([e, id, s]() -> rt::awaitable<Result<LiveAdapter>> {
      auto op = e->chats().launcher().ensure_live(id, s);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  // The lease travels in the returned grant, so a shared runtime stays up only as long as the test
  // keeps the result. Dropping or overwriting it is how the tests release a runtime.
  Result<AdapterGrant> grant(EnvPairs env, Harness h = Harness::opencode) {
    auto e = engine;
    return run([e, env, h]() -> rt::awaitable<Result<AdapterGrant>> {
      auto op = e->chats().launcher().adapter_for(env, h);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  std::shared_ptr<LaunchServices> svc;
};

// ---- the launch description and the folder

TEST_F(LaunchTest, TheDescriptionCarriesTheAccountEnvironmentAndTheAgentCommand) {
  // env_agent is the name the accounts port must be asked for, and none means that it must not be
  // asked at all. agent_cmd is the command line expected in the description.
  struct Case {
    Harness harness;
    std::optional<std::string> agent;
    std::optional<std::string> env_agent;
    std::optional<std::string> agent_cmd;
  };
  // Only an ACP chat uses its agent field: a Claude chat with "someone-else" still asks for the
  // account of "claude". For ACP, the known name "github-copilot" gives both an environment and
  // the command "copilot --acp", while a text such as "my-agent --stdio" becomes the command as it
  // stands and gets no account environment.
  const std::vector<Case> cases = {
      {Harness::codex, "ignored", "codex", std::nullopt},
      {Harness::opencode, std::nullopt, "opencode", std::nullopt},
      {Harness::claude_code, "someone-else", "claude", std::nullopt},
      {Harness::acp, std::nullopt, std::nullopt, std::nullopt},
      {Harness::acp, "github-copilot", "github-copilot", "copilot --acp"},
      {Harness::acp, "my-agent --stdio", std::nullopt, "my-agent --stdio"},
      // A native row has no ACP launch command: taken as a command line.
      {Harness::acp, "codex", std::nullopt, "codex"},
  };
  for (const auto& c : cases) {
    auto m = meta(c.harness, c.agent);
    m.model = "m1";
    m.effort = "high";
    m.account = "work";
    // Cleared for each case, so that the check for an empty list below speaks of this description
    // alone.
    svc->env_asked.clear();
    auto spec = engine->chats().launcher().session_spec(m.id, "/w", m);
    const std::string what = std::string(protocol::ids::harness_name(c.harness)) + " " + c.agent.value_or("-");
    EXPECT_EQ(spec.session_id, m.id);
    EXPECT_EQ(spec.cwd, fs::path("/w"));
    EXPECT_EQ(spec.model, "m1");
    EXPECT_EQ(spec.effort, "high");
    EXPECT_FALSE(spec.mode);
    EXPECT_EQ(spec.agent_cmd, c.agent_cmd) << what;
    EXPECT_EQ(spec.checkpoint_dir, engine->chats().table().session_dir(m.id) / "checkpoints.git");
    if (c.env_agent) {
      EXPECT_EQ(spec.env, (EnvPairs{{"AGENT", *c.env_agent}, {"ACCOUNT", "work"}})) << what;
    } else {
      // Two separate rules: the description has no variables, and the port was not even asked, so
      // no environment was fetched and then dropped.
      EXPECT_TRUE(spec.env.empty()) << what;
      EXPECT_TRUE(svc->env_asked.empty()) << what;
    }
    EXPECT_TRUE(spec.mcp_servers.empty());
  }
  // Collaboration is off in svc by default, so none of the descriptions above may have cost a
  // token.
  EXPECT_TRUE(svc->minted.empty());
}

// Describing a launch has a side effect here: it mints a token for the chat. Two descriptions of
// one chat therefore carry tok-1 and tok-2, both minted for the same id, and a token is not
// carried over from an earlier launch.
TEST_F(LaunchTest, WithCollaborationOnEachDescriptionMintsANewTokenForTheQuilloryServer) {
  svc->collab = true;
  auto m = meta(Harness::claude_code);
  auto first = engine->chats().launcher().session_spec(m.id, "/w", m);
  auto second = engine->chats().launcher().session_spec(m.id, "/w", m);
  ASSERT_EQ(first.mcp_servers.size(), 1u);
  const auto& s = first.mcp_servers[0];
  EXPECT_EQ(s.name, "quillory");
  EXPECT_TRUE(adapters::session_spec::carries_collab(first.mcp_servers));
  // The server is the running program itself, started again with the argument `mcp`. In this test
  // that is the test binary, hence the comparison with the link in /proc rather than with a fixed
  // name.
  EXPECT_EQ(s.command, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(s.args, std::vector<std::string>{"mcp"});
  // The order of the pairs counts: the token comes first, and checks further down read it as the
  // first entry.
  EXPECT_EQ(s.env,
            (EnvPairs{{"QUILLORY_SESSION_TOKEN", "tok-1"}, {"QUILLORY_SOCKET", (dir.path() / "qz.sock").string()}}));
  EXPECT_EQ(second.mcp_servers.at(0).env[0].second, "tok-2");
  EXPECT_EQ(svc->minted, (std::vector<std::string>{m.id, m.id}));
}

// HOME belongs to the whole process, so it points to the test folder only around the two calls
// that expand `~`.
TEST_F(LaunchTest, TheCheckoutIsTheFolderOrTheBranchWorktree) {
  const char* old = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the text that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto m = meta(Harness::claude_code);
  m.workspace_path = "~/proj";
  auto home = engine->worktrees().session_checkout(m);
  m.workspace_path = "~/gone";
  auto gone = engine->worktrees().session_checkout(m);
  // Put back before the first ASSERT: a failing one returns from the test at once and would leave
  // the changed HOME to the tests that follow.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(home.ok());
  // Without a branch the chat works in its folder itself, with `~` expanded, and no repository
  // root is reported.
  EXPECT_EQ(*home, (CheckoutDirs{(dir.path() / "proj").string(), std::nullopt}));
  ASSERT_FALSE(gone.ok());
  // The message quotes the path as the chat stores it, with its `~`, and not the expanded one.
  EXPECT_EQ(wire::into_rpc_error(gone.error()), (wire::RpcError{-32602, "workspace_path `~/gone` is not a directory"}));

  // A branch: its worktree is made once, kept, and reused.
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  const std::string git = "git -C " + repo.string() + " ";
  // The empty commit gives the new branch something to start from. Name and address are passed on
  // the command line, because git refuses to commit without an identity and the machine may have
  // none configured.
  ASSERT_EQ(std::system(
                (git + "init -q -b main && " + git + "-c user.email=a@b -c user.name=a commit -q --allow-empty -m init")
                    .c_str()),
            0);
  auto b = meta(Harness::claude_code);
  b.workspace_path = repo.string();
  b.branch = "feature";
  auto made = engine->worktrees().session_checkout(b);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(fs::is_directory(made->cwd));
  EXPECT_NE(fs::path(made->cwd), repo);
  // The root comes back with symbolic links resolved, so it is compared with the canonical path.
  // The temporary folder may itself lie behind a link.
  EXPECT_EQ(made->repo_root, fs::canonical(repo).string());
  auto again = engine->worktrees().session_checkout(b);
  ASSERT_TRUE(again.ok());
  // Equal in folder and root, so the second call found the worktree of the first instead of making
  // another.
  EXPECT_EQ(*again, *made);

  // The folder exists, so this gets past the check that refused `~/gone` and fails only in git,
  // which is why the error is of kind other.
  b.workspace_path = (dir.path() / "proj").string();  // not a repository
  auto failed = engine->worktrees().session_checkout(b);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::other);
  EXPECT_TRUE(failed.error().message().starts_with("worktree reuse for branch 'feature' failed: "))
      << failed.error().message();
}

// ---- the harness session id

TEST_F(LaunchTest, ResumeIdIsStoredDerivedOrRecoveredFromTheWireLog) {
  // A Claude chat needs neither a stored id nor a log: for "s-" plus a UUID the resume id is the
  // UUID, got here by substr(2).
  auto claude = meta(Harness::claude_code);
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(claude).ok());
  EXPECT_EQ(*engine->chats().table().resume_id(claude), claude.id.substr(2));
  // The derived id is only computed. The store still holds none, so an id that is stored later
  // takes its place.
  EXPECT_EQ(*core::db::SessionStore(db).get_harness_session_id(claude.id), std::nullopt);
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id(claude.id, "stored").ok());
  EXPECT_EQ(*engine->chats().table().resume_id(claude), "stored");

  // Written in binary, so line ends and invalid bytes reach the file exactly as the case gives
  // them.
  auto raw = [&](const SessionMeta& m, const std::string& bytes) {
    fs::create_directories(engine->chats().table().session_dir(m.id));
    std::ofstream(engine->chats().table().session_dir(m.id) / "raw.jsonl", std::ios::binary) << bytes;
  };
  struct Case {
    std::string log;
    std::optional<std::string> want;
  };
  const std::string pad(9000, 'x');  // lines across the read buffer's edge
  // The first non-empty string at params.threadId wins. Empty texts, numbers, a threadId at the
  // top level and lines that are not JSON objects are passed over, and a last line without a line
  // end still counts. Bytes that are not UTF-8 end the search: the good line after them is not
  // used.
  const std::vector<Case> cases = {
      {"{\"params\":{\"threadId\":\"\"}}\n{\"id\":1,\"params\":{\"threadId\":\"th-2\"}}\n", "th-2"},
      {"{\"a\":\"" + pad + "\"}\r\n{\"params\":{\"threadId\":\"th-crlf\"}}\r\n", "th-crlf"},
      {"not json\n[1]\n{\"params\":{\"threadId\":\"th-last\"}}", "th-last"},
      {"{\"threadId\":\"top\"}\n{\"params\":{\"threadId\":7}}\n", std::nullopt},
      {"\xff\xfe\n{\"params\":{\"threadId\":\"after-bad\"}}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto codex = meta(Harness::codex);
    ASSERT_TRUE(core::db::SessionStore(db).upsert_session(codex).ok());
    raw(codex, c.log);
    auto got = engine->chats().table().resume_id(codex);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.log.substr(0, 40);
    // A recovery is stored; the log is not read again.
    EXPECT_EQ(*core::db::SessionStore(db).get_harness_session_id(codex.id), c.want);
  }

  // This chat has no log at all, which is an ordinary case: it gives no id, no error and no log
  // line.
  LogCapture::get().clear();
  auto none = meta(Harness::codex);
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(none).ok());
  EXPECT_EQ(*engine->chats().table().resume_id(none), std::nullopt);
  // Both have a log with a fitting line and still get no id, so recovery from the log must not be
  // applied to their families.
  for (Harness h : {Harness::opencode, Harness::acp}) {
    auto other = meta(h);
    ASSERT_TRUE(core::db::SessionStore(db).upsert_session(other).ok());
    raw(other, "{\"params\":{\"threadId\":\"th\"}}\n");
    EXPECT_EQ(*engine->chats().table().resume_id(other), std::nullopt);
  }
  EXPECT_EQ(LogCapture::get().count({"opening the wire log"}), 0u);
  auto unreadable = meta(Harness::codex);
  // A directory under the name of the log exists but cannot be read as a file, whatever rights the
  // test runs with. Recovery answers with no id here too, and does not fail the caller.
  fs::create_directories(engine->chats().table().session_dir(unreadable.id) / "raw.jsonl");
  EXPECT_EQ(recover_harness_session_id(engine->chats().table().session_dir(unreadable.id) / "raw.jsonl", unreadable),
            std::nullopt);
}

// What a loaded chat keeps of its harness session id, after each way that id comes to be or changes, is what
// a daemon started afresh on the same files resumes the chat from.
TEST_F(LaunchTest, TheHarnessIdAChatKeepsIsTheOneAFreshStartReads) {
  // Opens the database file again, builds a second engine over the same folder and loads its
  // chats, so nothing held in memory by the first engine can help. A chat that is not loaded and
  // an error come back as texts, which keeps them apart from a chat that has no id.
  auto fresh = [&](const std::string& id) -> std::optional<std::string> {
    auto reopened = core::db::Db::open(dir.path() / "launch.sqlite3");
    auto second = *Engine::create(ex(), dir.path(), app::engine_stores(*reopened), app::engine_ports(ports));
    EXPECT_TRUE(second->chats().table().rehydrate().ok());
    auto s = second->chats().table().get_daemon_session(id);
    if (!s) return "not loaded";
    auto r = second->chats().table().resume_id(*s);
    if (!r.ok()) return r.error().to_string();
    return *r;
  };
  // Reads only what the loaded chat remembers. The outer optional says whether anything is known
  // and the inner one whether there is an id, so "unknown" differs from a remembered none.
  auto kept = [&](const std::string& id) -> std::optional<std::string> {
    auto known = known_resume_id(*engine->chats().table().get_daemon_session(id));
    if (!known) return "unknown";
    return *known;
  };
  auto e = engine;
  // The changed harness has to be written to the row as well, because a fresh start reads the row
  // and not the loaded chat.
  auto codex = [&] {
    auto s = load("s-" + text::uuid_v4());
    s->update_meta([](auto& m) { m.harness = Harness::codex; });
    EXPECT_TRUE(core::db::SessionStore(db).upsert_session(s->meta_copy()).ok());
    return s;
  };
  // Takes the loaded chat, not its description, and so leaves the answer remembered in it. The
  // checks with kept that follow depend on this.
  auto read_id = [&](const SessionPtr& s) {
    auto r = engine->chats().table().resume_id(*s);
    if (!r.ok()) return std::optional<std::string>(r.error().to_string());
    return *r;
  };

  // The harness reports a new id when it is brought back.
  auto s = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  // The id to resume from. The harness then answers with h-2, and from there on the reported id
  // counts, in memory as well as on disk.
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id(id, "h-1").ok());
  svc->adapter->reports = "h-2";
  ASSERT_TRUE(ensure(id).ok());
  EXPECT_EQ(kept(id), "h-2");
  EXPECT_EQ(fresh(id), "h-2");

  // A restart of the stopped chat, whose harness then reports another.
  EXPECT_TRUE(eventually([&] { return s->with_live([](auto& l) { return l ? l->handle.use_count() : 0; }) == 2; }));
  // stop_idle takes the harness only when nobody but the slot and the pump holds it. Without the
  // wait above, a leftover holder could keep the chat live and the check below would fail.
  run([e, id, s]() -> rt::awaitable<void> {
    auto op = stop_idle(id, s);
    co_await std::move(op);
  });
  ASSERT_FALSE(s->live_copy());
  svc->adapter->reports = "h-3";
  auto restarted = run([e, id]() -> rt::awaitable<Result<SessionMeta>> {
    auto op = e->chats().launcher().restart(id);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  // The restart resumes from the id of the previous bring-up and no longer from h-1, and only then
  // takes over h-3.
  EXPECT_EQ(svc->adapter->resumes.back().second, "h-2");
  EXPECT_EQ(kept(id), "h-3");
  EXPECT_EQ(fresh(id), "h-3");

  // A fork: a new chat with the id its harness reports.
  svc->adapter->reports = "h-fork";
  auto forked = run([e, id]() -> rt::awaitable<Result<SessionMeta>> {
    auto op = e->chats().launcher().fork_session(id);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(forked.ok()) << forked.error().to_string();
  EXPECT_EQ(kept(forked->id), "h-fork");
  EXPECT_EQ(fresh(forked->id), "h-fork");
  // The fork has an id of its own and must leave the one of the chat it came from alone.
  EXPECT_EQ(kept(id), "h-3");

  // Found in the chat's wire log, and stored.
  auto found = codex();
  const std::string found_id = found->meta_copy().id;
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // chat is asked for its id.
  std::ofstream(engine->chats().table().session_dir(found_id) / "raw.jsonl")
      << "{\"params\":{\"threadId\":\"th-1\"}}\n";
  EXPECT_EQ(read_id(found), "th-1");
  EXPECT_EQ(kept(found_id), "th-1");
  EXPECT_EQ(fresh(found_id), "th-1");

  // None in the wire log, until a frame logged with an event carries one: what was kept no longer holds.
  auto late = codex();
  const std::string late_id = late->meta_copy().id;
  EXPECT_EQ(read_id(late), std::nullopt);
  // "None" is remembered as an answer, which differs from "unknown": the log need not be searched
  // again on each question.
  EXPECT_EQ(kept(late_id), std::nullopt);
  EXPECT_EQ(fresh(late_id), std::nullopt);
  // The second text is the raw frame that goes with the event. It carries the thread id that the
  // log did not have before.
  run([e, late_id, late]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event(late_id, late, ev::Notice{"info", "frame"},
                                        "{\"params\":{\"threadId\":\"th-late\"}}");
    co_await std::move(op);
  });
  // Either a forgotten answer or the new id will do here. Only the remembered none must be gone,
  // or the next read would return it without looking at the log.
  EXPECT_NE(kept(late_id), std::nullopt);
  EXPECT_EQ(read_id(late), "th-late");
  EXPECT_EQ(kept(late_id), "th-late");
  EXPECT_EQ(fresh(late_id), "th-late");
}

// ---- shared runtimes

TEST_F(LaunchTest, OpenCodeChatsShareARuntimePerEnvironmentAndCollaborationSetting) {
  // With collaboration on, each runtime is built with a secret of its own, which the checks below
  // look up.
  svc->collab = true;
  const EnvPairs work{{"ACCOUNT", "work"}};
  // Two chats at once on one account: one runtime, made once.
  auto e = engine;
  // Both requests are spawned before either is joined, so the second arrives while the first build
  // is still sleeping.
  auto pair = run([this, e, work]() -> rt::awaitable<std::pair<Result<AdapterGrant>, Result<AdapterGrant>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = spawn(ex, e->chats().launcher().adapter_for(work, Harness::opencode));
    auto b = spawn(ex, e->chats().launcher().adapter_for(work, Harness::opencode));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{std::move(ra), std::move(rb)};
  });
  ASSERT_TRUE(pair.first.ok() && pair.second.ok());
  ASSERT_EQ(svc->built.size(), 1u);
  EXPECT_EQ(pair.first->adapter, pair.second->adapter);
  // The adapter is shared but the leases are not: each caller holds its own, and the runtime lives
  // until the last is gone.
  ASSERT_TRUE(pair.first->lease && pair.second->lease);
  ASSERT_TRUE(svc->built_collab[0]);
  const std::string secret = svc->built_collab[0]->secret;
  // 64 lowercase hexadecimal digits, which stand for 32 bytes.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(svc->built_collab[0]->socket, (dir.path() / "qz.sock").string());
  EXPECT_EQ(svc->built_collab[0]->data_dir, dir.path().string());
  // The secret leads back to the harness family of its runtime, which is how a caller that
  // presents it is recognised.
  EXPECT_EQ(*engine->chats().launcher().runtime_harness(secret), Harness::opencode);
  EXPECT_EQ(wire::into_rpc_error(engine->chats().launcher().runtime_harness("nope").error()),
            (wire::RpcError{-32001, "unknown runtime credential"}));
  // The empty text must find nothing, so that a missing credential is not taken for that of a
  // runtime.
  EXPECT_FALSE(engine->chats().launcher().runtimes().by_secret(""));

  // Another account: a second runtime. Collaboration off: a third, without a credential.
  auto other = grant({{"ACCOUNT", "home"}});
  ASSERT_TRUE(other.ok());
  // The environment below equals the first one, and only this setting differs, yet it leads to a
  // separate runtime. The built list now holds work with a credential, home with one, and work
  // without.
  svc->collab = false;
  auto plain = grant(work);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(svc->built.size(), 3u);
  EXPECT_FALSE(svc->built_collab[2]);
  EXPECT_EQ(engine->chats().launcher().runtimes().size(), 3u);

  // Releasing the first of two leases keeps the runtime; the last one stops it.
  auto first = svc->built[0];
  // Assigning an error destroys the grant inside the result, and its lease with it. One of two
  // leases is left, so nothing may be stopped yet.
  pair.first = Error("dropped");
  EXPECT_EQ(first->stops(), 0);
  pair.second = Error("dropped");
  // Dropping the last lease does not wait for the stop, which finishes in the background. The test
  // therefore polls, with a limit that only a failure reaches.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first->stops() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(first->stops(), 1);
  EXPECT_EQ(engine->chats().launcher().runtimes().size(), 2u);
  // The credential goes with its runtime: a secret that was good before the stop is unknown after
  // it.
  EXPECT_EQ(engine->chats().launcher().runtime_harness(secret).error().kind(), ErrorKind::not_found);

  // A dead runtime is replaced, not stopped.
  svc->built[2]->live = false;
  // The key is still that of the dead runtime, as collaboration is off and the account is work.
  // The dead one is still leased by plain, but it must not be handed out again, so a fourth is
  // built.
  auto replaced = grant(work);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(svc->built.size(), 4u);
  EXPECT_EQ(svc->built[2]->stops(), 0);

  // Other families get their own adapter, without a lease.
  auto claude = grant({}, Harness::claude_code);
  ASSERT_TRUE(claude.ok());
  // The adapter comes straight from the harness port, and without a lease there is nothing to
  // count or to stop here.
  EXPECT_EQ(claude->adapter, svc->adapter);
  EXPECT_FALSE(claude->lease);
}

// A failed stop is logged, with a text of its own for a runtime let go and for the daemon's exit.
TEST_F(LaunchTest, AFailedRuntimeStopIsLoggedAsAReleaseOrAsTheExitsStop) {
  LogCapture::get().clear();
  // Two accounts give two runtimes, so that one can be let go while the other is still leased when
  // everything is stopped.
  auto released = grant({{"ACCOUNT", "work"}});
  auto kept = grant({{"ACCOUNT", "home"}});
  ASSERT_TRUE(released.ok() && kept.ok());
  ASSERT_EQ(svc->built.size(), 2u);
  for (auto& built : svc->built) built->fail("stop", "the server would not go");

  const auto first = svc->built[0];
  // Nobody waits for the stop that this starts, so the log is the only place where its failure can
  // show.
  released = Error("dropped");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the log line and not for the stop count, because the line can come only after the
  // stop has failed.
  while (LogCapture::get().count({"stopping an idle shared runtime failed", "the server would not go"}) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(first->stops(), 1);
  EXPECT_EQ(LogCapture::get().count({"stopping an idle shared runtime failed", "the server would not go"}), 1u);

  auto e = engine;
  run([e]() -> rt::awaitable<void> {
    // The lease in kept is still held: at the exit, runtimes are stopped whether or not chats use
    // them.
    auto stopping = e->chats().launcher().runtimes().stop_all();
    co_await std::move(stopping);
  });
  EXPECT_EQ(svc->built[1]->stops(), 1);
  EXPECT_EQ(LogCapture::get().count({"stopping a shared runtime failed", "the server would not go"}), 1u);
  // Still one from the release above, so the failure at the exit was logged under its own text
  // only.
  EXPECT_EQ(LogCapture::get().count({"stopping an idle shared runtime failed"}), 1u);
}

// ---- ensure_live

TEST_F(LaunchTest, ConcurrentCallersResumeOnceAndShareTheHarness) {
  auto s = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id(id, "h-1").ok());
  svc->adapter->reports = "h-2";
  auto e = engine;
  auto results = run([this, e, id, s]() -> rt::awaitable<std::vector<Result<LiveAdapter>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<Result<LiveAdapter>>> hs;
    // All five are spawned before the first is joined. The sleep inside the fake resume keeps the
    // first bring-up open while the others arrive.
    for (int i = 0; i < 5; ++i) hs.push_back(spawn(ex, e->chats().launcher().ensure_live(id, s)));
    std::vector<Result<LiveAdapter>> out;
    for (auto& h : hs) out.push_back(co_await h.join());
    co_return out;
  });
  ASSERT_EQ(svc->adapter->resumes.size(), 1u);
  EXPECT_EQ(svc->adapter->resumes[0].second, "h-1");
  EXPECT_EQ(svc->adapter->resumes[0].first.cwd, fs::path(dir.path() / "proj"));
  auto live = s->live_copy();
  ASSERT_TRUE(live);
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Compares the handles themselves: each caller must get the very harness in the slot, not
    // another one that merely works.
    EXPECT_EQ(r->handle, live->handle);
  }
  EXPECT_EQ(live->cwd, (dir.path() / "proj").string());
  // The id the harness reports now is stored.
  EXPECT_EQ(*core::db::SessionStore(db).get_harness_session_id(id), "h-2");
  auto again = ensure(id);
  ASSERT_TRUE(again.ok());
  // A live chat is answered from its slot. The number of resumes stays at one, so asking again
  // costs no second harness.
  EXPECT_EQ(again->handle, live->handle);
  EXPECT_EQ(svc->adapter->resumes.size(), 1u);
}

// The bring-up hands its live adapter over to the chat's pump: the slot and the pump are its only holders,
// so the idle reaper's stop may take it.
TEST_F(LaunchTest, AHarnessBroughtLiveIsHeldOnlyByItsSlotAndItsPump) {
  auto s = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  // The result is a temporary and is gone after this statement. Kept in a variable, its copy of
  // the handle would be a third holder and the count of two would not be reached.
  ASSERT_TRUE(ensure(id).ok());
  // Once the bring-up's last steps have let go (a blocking call's callable goes a moment after its answer).
  auto holders = [&] { return s->with_live([](auto& slot) { return slot ? slot->handle.use_count() : 0; }); };
  EXPECT_TRUE(eventually([&] { return holders() == 2; })) << holders();
  auto e = engine;
  run([e, id, s]() -> rt::awaitable<void> {
    auto op = stop_idle(id, s);
    co_await std::move(op);
  });
  EXPECT_FALSE(s->live_copy());
}

// A resume that fails is tried once more without the effort, provided the chat has one and the
// error names it. Case does not matter: the stored "Max" is found in "unknown `max` for this
// model", and "EFFORT not allowed" counts by the word effort.
TEST_F(LaunchTest, TheStoredEffortIsDroppedOnceWhenTheHarnessRefusesIt) {
  auto s = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  s->update_meta([&](auto& m) { m.effort = "Max"; });
  // A single error, so the first attempt fails and the second goes through.
  svc->adapter->failures = {Error("unknown `max` for this model")};
  LogCapture::get().clear();
  auto r = ensure(id);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(svc->adapter->resumes.size(), 2u);
  EXPECT_EQ(svc->adapter->resumes[0].first.effort, "Max");
  EXPECT_EQ(svc->adapter->resumes[1].first.effort, std::nullopt);
  // The retry differs in the effort alone and resumes the same harness session, here the id
  // derived from the chat's own.
  EXPECT_EQ(svc->adapter->resumes[1].second, id.substr(2));
  // Left out of that attempt only: the chat keeps the effort the user set.
  EXPECT_EQ(s->meta_copy().effort, "Max");
  EXPECT_EQ(LogCapture::get().count({"resume with the persisted effort failed; retrying without it"}), 1u);

  // Two refusals: the second is the answer, and there is no third attempt.
  auto t = load("s-" + text::uuid_v4());
  const std::string tid = t->meta_copy().id;
  t->update_meta([&](auto& m) { m.effort = "high"; });
  svc->adapter->resumes.clear();
  // The first text names the effort and leads to the retry. The second is what the retry gets.
  svc->adapter->failures = {Error("EFFORT not allowed"), Error("still broken")};
  auto failed = ensure(tid);
  ASSERT_FALSE(failed.ok());
  // The caller sees the error of the last attempt and not the refusal that led to it.
  EXPECT_EQ(wire::into_rpc_error(failed.error()), (wire::RpcError{-32000, "still broken"}));
  EXPECT_EQ(svc->adapter->resumes.size(), 2u);
  EXPECT_FALSE(t->live_copy());

  // No effort, or a failure that does not name it: no retry; Unsupported keeps its kind.
  svc->adapter->resumes.clear();
  // The chat still has the effort "high", so the text alone decides: it names neither the value
  // nor the word effort, and one attempt is all there is.
  svc->adapter->failures = {adapters::Unsupported{"resume"}.error()};
  auto unsupported = ensure(tid);
  EXPECT_EQ(wire::into_rpc_error(unsupported.error()),
            (wire::RpcError{-32004, "resume is not supported by this adapter"}));
  EXPECT_EQ(svc->adapter->resumes.size(), 1u);
}

TEST_F(LaunchTest, RefusalsLeaveTheChatWithoutAHarness) {
  // An ACP chat with no stored id has nothing to fall back on, as its id is neither derived nor
  // looked for in the log.
  auto acp = load("s-" + text::uuid_v4());
  const std::string id = acp->meta_copy().id;
  acp->update_meta([&](auto& m) { m.harness = Harness::acp; });
  auto r = ensure(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()),
            (wire::RpcError{-32004, "cannot resume Acp session " + id +
                                        ": no harness session id was persisted for it (its adapter never reported "
                                        "one, or the session predates recording it), so there is nothing to resume "
                                        "against \u2014 create a new session instead"}));
  auto gone = load("s-" + text::uuid_v4());
  const std::string gid = gone->meta_copy().id;
  // The folder is checked before the harness is started, so the caller hears of the wrong path
  // rather than of a failed launch.
  gone->update_meta([&](auto& m) { m.workspace_path = "/no/such/folder"; });
  EXPECT_EQ(wire::into_rpc_error(ensure(gid).error()),
            (wire::RpcError{-32602, "workspace_path `/no/such/folder` is not a directory"}));
  // Both refusals came before the harness was asked for anything, so there is no process to clean
  // up.
  EXPECT_TRUE(svc->adapter->resumes.empty());
  EXPECT_FALSE(acp->live_copy());
}

// The timing makes the case: the fake resume sleeps 20 ms and the chat leaves the table after 5
// ms, so the launcher finds it gone only when the harness is already up. It must then not fill the
// slot, and the harness must not be left running.
TEST_F(LaunchTest, AChatArchivedDuringItsBringUpGetsNotFoundAndTheHarnessIsShutDown) {
  auto s = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  auto e = engine;
  auto r = run([this, e, id, s]() -> rt::awaitable<Result<LiveAdapter>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto bringing = spawn(ex, e->chats().launcher().ensure_live(id, s));
    // The resume is under way (it sleeps): the chat leaves the table.
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    { e->chats().table().sessions().erase_if_same(id, s); }
    auto out = co_await bringing.join();
    co_return out;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()),
            (wire::RpcError{-32001, "session " + id + " was archived or deleted while it was being resumed"}));
  // Both counts are one: the harness that came up too late was shut down through the adapter, and
  // exactly once.
  EXPECT_EQ(svc->adapter->shutdowns.load(), 1);
  EXPECT_EQ(svc->adapter->stops(), 1);
  EXPECT_FALSE(s->live_copy());

  // Gone before the bring-up starts (a caller looked it up earlier): no harness is started at all.
  const auto resumed_before = svc->adapter->resumes.size();
  // The caller still holds the chat object, but the table decides whether the chat exists. Here it
  // is gone from the start, so the refusal comes before any resume.
  auto late = run([e, id, s]() -> rt::awaitable<Result<LiveAdapter>> {
    auto op = e->chats().launcher().ensure_live(id, s);
    auto out = co_await std::move(op);
    co_return out;
  });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(wire::into_rpc_error(late.error()).code, -32001);
  EXPECT_EQ(svc->adapter->resumes.size(), resumed_before);
}

TEST_F(LaunchTest, ApprovalsLeftByAPreviousRunExpireWhenTheChatComesBack) {
  auto s = load("s-" + text::uuid_v4());
  auto other = load("s-" + text::uuid_v4());
  const std::string id = s->meta_copy().id;
  const std::string oid = other->meta_copy().id;
  // Each request gets a new id, so two requests with the same command stay two entries in the
  // book.
  auto pending = [&](const std::string& session) {
    protocol::approvals::ApprovalRequest req;
    req.id = protocol::approvals::new_approval_id();
    req.session = session;
    req.turn = "t-old";
    req.subject = protocol::approvals::CommandSubject{{"ls"}, "/"};
    return req;
  };
  std::vector<protocol::approvals::ApprovalRequest> reqs = {pending(id), pending(id), pending(oid)};
  // Raised through the hub, as a harness would do it, and then marked as orphaned. That is the
  // state in which a daemon finds the requests of processes that ended with the one before it.
  for (const auto& req : reqs) {
    hub(req.session == id ? s : other, ev::ApprovalRequested{req});
    engine->approvals().book().orphan(req.id);
  }
  ASSERT_TRUE(ensure(id).ok());
  // Collected from the event log of the chat, since that is where those who follow the chat learn
  // that a request is closed.
  std::vector<std::string> resolved;
  for (const auto& e : logged(s))
    if (auto* r = std::get_if<ev::ApprovalResolved>(&e.payload)) {
      EXPECT_EQ(r->decision_summary, "expired (raised by a process that died with a previous daemon)");
      resolved.push_back(r->approval_id);
    }
  std::vector<std::string> want{reqs[0].id, reqs[1].id};
  // Sorted on both sides, because the order in which the requests expire is not part of the rule.
  std::sort(resolved.begin(), resolved.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(resolved, want);
  // Only the requests of the chat that came back expire. The one of the other chat stays orphaned
  // until its own harness returns.
  EXPECT_EQ(engine->approvals().book().orphaned(), (std::set<std::string, std::less<>>{reqs[2].id}));
}

// ---- the adapters of `qz serve`

// `qz serve`'s collaboration hooks: the state is built before the engine (machine.id written), every
// launch description carries a fresh token that resolves to its chat, linked machines' tokens admit through
// the engine's lookup, and a chat that leaves loses its token (archive) and its grants and dispatch
// authority too (delete).
TEST_F(LaunchTest, ServeCollaborationTokensFollowLaunchesAndChatsThatLeave) {
  // Hides the database of the fixture: this test works on its own file and builds its own engine
  // below.
  auto db = core::db::Db::open(dir.path() / "serve.sqlite3");
  // As `qz serve` builds it once the collaboration MCP server is in the build.
  auto hooks = std::make_shared<collab::EngineHooks>(dir.path(), std::make_shared<core::db::MessageStore>(*db), true);
  auto collab = hooks->collab();
  ASSERT_TRUE(collab);
  // Checked before the engine is created: the identity of the machine has to be on disk by then.
  EXPECT_EQ(*sys::read_file(dir.path() / "machine.id"), collab->this_machine());
  Ports hooked;
  // Fills in the ports, so it has to come before the engine is built from them.
  collab::EngineHooks::plug(hooks, hooked);
  auto served = *Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(hooked));
  EXPECT_TRUE(hooks->collab_enabled());

  auto m = meta(Harness::claude_code);
  auto token_in = [&](const adapters::SessionSpec& spec) {
    EXPECT_EQ(spec.mcp_servers.size(), 1u);
    return spec.mcp_servers.at(0).env.at(0).second;
  };
  const std::string first = token_in(served->chats().launcher().session_spec(m.id, "/w", m));
  const std::string second = token_in(served->chats().launcher().session_spec(m.id, "/w", m));
  // A chat has one valid token at a time. Minting the second made the first useless, so a process
  // left over from an earlier launch is no longer recognised.
  EXPECT_FALSE(collab->chat_of_token(first));
  EXPECT_EQ(collab->chat_of_token(second), m.id);

  auto link_token = collab->peers().mint_token("m-other", "other");
  ASSERT_TRUE(link_token.ok());
  // The token was minted in the collaboration state but is looked up through the engine, which
  // shows that both use the same links.
  EXPECT_EQ(served->peers()->machine_for_token(*link_token), "m-other");

  collab->grant_read(m.id, "m-other/s-1");
  // The call answers with an error or with nothing, so false means that it was stored. The pair
  // gives this chat the authority of m-other/root, which the checks below look for.
  ASSERT_FALSE(run([collab, id = m.id]() -> rt::awaitable<std::optional<collab::CollabError>> {
    auto op = collab->dispatches().put(std::nullopt, std::nullopt, std::pair{id, "m-other/root"});
    auto r = co_await std::move(op);
    co_return r;
  }));
  // False stands for an archived chat and true for a deleted one.
  auto gone = [&](bool deleted) {
    run([hooks, id = m.id, deleted]() -> rt::awaitable<int> {
      auto op = hooks->collab_chat_gone(id, deleted);
      co_await std::move(op);
      co_return 0;
    });
  };
  // Archiving comes first, so the checks in between can show what it leaves in place: the token is
  // gone, but the grant and the authority stay until the chat is deleted.
  gone(false);
  EXPECT_FALSE(collab->chat_of_token(second));
  EXPECT_TRUE(collab->has_grant(m.id, "m-other/s-1"));
  EXPECT_EQ(collab->dispatches().authority_of(m.id), "m-other/root");
  gone(true);
  EXPECT_FALSE(collab->has_grant(m.id, "m-other/s-1"));
  EXPECT_FALSE(collab->dispatches().authority_of(m.id));

  // Switched off, launches carry no collaboration server.
  ASSERT_TRUE(collab->set_settings({false, 8, "shared", "ask", true}).ok());
  // The same engine takes up the new setting with its next launch description, without being built
  // again.
  EXPECT_TRUE(served->chats().launcher().session_spec(m.id, "/w", m).mcp_servers.empty());
}

TEST_F(LaunchTest, ServeBuildsTheEngineWithEveryHarnessAdapter) {
  auto parts = app::built_parts();
  // The function that supplies the ports may be empty, and calling an empty one would throw, so
  // this is settled first.
  ASSERT_TRUE(parts.neighbours);
  auto db = core::db::Db::open(dir.path() / "serve.sqlite3");
  // Declared before the engine that takes its ports from it, so it is destroyed after this test
  // has let go of the engine.
  app::Daemon daemon(ex(), dir.path(), *db);
  auto served = *Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(parts.neighbours(daemon)));
  // Asks the engine built here and not the one of the fixture, whose port would hand out the fake
  // adapter for everything.
  auto grant_of = [&](Harness h) {
    return run([served, h]() -> rt::awaitable<Result<AdapterGrant>> {
      auto op = served->chats().launcher().adapter_for({}, h);
      auto r = co_await std::move(op);
      co_return r;
    });
  };
  auto claude = grant_of(Harness::claude_code);
  ASSERT_TRUE(claude.ok()) << claude.error().to_string();
  // The cast gives null for any other class, so this checks the kind of adapter and not only that
  // there is one.
  EXPECT_TRUE(dynamic_cast<adapters::agents::claude::adapter::ClaudeAdapter*>(claude->adapter.get()));
  auto codex = grant_of(Harness::codex);
  ASSERT_TRUE(codex.ok()) << codex.error().to_string();
  EXPECT_TRUE(dynamic_cast<adapters::agents::codex::adapter::CodexAdapter*>(codex->adapter.get()));
  auto acp = grant_of(Harness::acp);
  ASSERT_TRUE(acp.ok()) << acp.error().to_string();
  EXPECT_TRUE(dynamic_cast<adapters::agents::acp::adapter::AcpAdapter*>(acp->adapter.get()));
  // OpenCode's adapter is built: its shared server is started, here from a PATH without `opencode`.
  auto opencode = grant_of(Harness::opencode);
  ASSERT_FALSE(opencode.ok());
  // The innermost facts do not matter here, only that the failure came from starting the server.
  // An engine without this adapter would have failed earlier, with the text checked at the end of
  // the test.
  EXPECT_EQ(opencode.error().contexts().front(), "spawning opencode serve") << opencode.error().to_string();
  // A bare engine starts no harness.
  auto bare = std::make_shared<HarnessPort>();
  // Called on the plain port, whose own answer stands wherever nothing overrides it: an error that
  // names the harness, and no null adapter.
  auto none = run([bare]() -> rt::awaitable<Result<AdapterGrant>> {
    auto op = bare->adapter_for(Harness::claude_code, {});
    auto r = co_await std::move(op);
    co_return r;
  });
  EXPECT_EQ(none.error().message(), "the claude_code adapter is not in this build");
}

}  // namespace
}  // namespace qz::engine::testing
