// Forking a chat: the fork's record, its copied transcript and its notice, the harness forked through the
// adapter from the source's stored harness session id, the refusals, that a failure leaves no folder
// behind, and that the copy is taken whole between two events of the source, never in the middle of one.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using ::qz::testing::read_file;
namespace items = protocol::items;
using protocol::ids::SessionState;
using protocol::session::SessionMeta;

struct ForkServices : HarnessPort {
  std::shared_ptr<FakeAdapter> adapter;
  std::atomic<int> runtimes_built{0};
  rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness, EnvPairs) override {
    co_return AdapterGrant{adapter, nullptr};
  }
  rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> build_runtime(
      protocol::ids::Harness, EnvPairs, std::optional<adapters::RuntimeCollab>) override {
    ++runtimes_built;
    co_return std::shared_ptr<adapters::Adapter>(adapter);
  }
};

// Parameters by value: the coroutine outlives the expression that starts it.
rt::awaitable<void> write_notices(EnginePtr e, SessionPtr s, std::string tag) {
  for (int i = 0; i < 50; ++i) {
    auto op = e->chats().hub().on_event("s-src", s, ev::Notice{"info", tag + "/" + std::to_string(i)});
    co_await std::move(op);
  }
}

class ForkTest : public EngineTest {
 protected:
  ForkTest() {
    fake = std::make_shared<ForkServices>();
    // The forked harness answers the first prompt it is given.
    fake->adapter = std::make_shared<FakeAdapter>(
        ex(), script("expect \"op\":\"prompt\"\n"
                     "send {\"type\":\"item_completed\",\"item_id\":\"r1\",\"payload\":{\"type\":\"agent_message\","
                     "\"content\":[{\"type\":\"text\",\"text\":\"from the fork\"}]}}\n"
                     "hang\n"));
    ports.harness = fake;
    db = *core::db::Db::open(dir.path() / "fork.sqlite3");
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    fs::create_directories(dir.path() / "proj");
  }

  // A chat whose harness reported its own session id.
  SessionPtr source(const std::string& id, const std::string& title) {
    auto s = load(id);
    s->update_meta([&](auto& m) { m.title = title; });
    EXPECT_TRUE(core::db::SessionStore(db).upsert_session(s->meta_copy()).ok());
    EXPECT_TRUE(core::db::SessionStore(db).set_harness_session_id(id, "h-" + id).ok());
    return s;
  }

  Result<SessionMeta> fork(const std::string& id) {
    auto e = engine;
    return run([e, id]() -> rt::awaitable<Result<SessionMeta>> {
      auto op = e->chats().launcher().fork_session(id);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  std::size_t folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir.path() / "sessions", ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }

  void expect_refused(const std::string& id, EngineError::Kind kind, const std::string& message) {
    const auto before_folders = folders();
    const auto before_chats = engine->chats().table().list_sessions().size();
    auto r = fork(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(EngineError::from(r.error()).kind, kind) << r.error().to_string();
    EXPECT_EQ(EngineError::from(r.error()).message, message);
    EXPECT_EQ(folders(), before_folders);
    EXPECT_EQ(engine->chats().table().list_sessions().size(), before_chats);
  }

  std::shared_ptr<ForkServices> fake;
};

TEST_F(ForkTest, TheForkGetsTheTranscriptItsOwnNoticeAndAForkedHarness) {
  auto s = source("s-src", "Plan (fork)");
  hub(s, ev::ItemCompleted{"u1", items::UserMessage{{items::TextBlock{"do it"}}}});
  hub(s, ev::ApprovalRequested{command_approval("ap-open", "s-src")});
  hub(s, ev::ApprovalRequested{command_approval("ap-done", "s-src")});
  hub(s, ev::ApprovalResolved{"ap-done", "approved"});
  items::FileChange change;
  change.path = "a.txt";
  change.applied = true;
  hub(s, ev::ItemCompleted{"fc", change});
  hub(s, ev::ItemCompleted{"m1", items::AgentMessage{{items::TextBlock{"done"}}}});
  s->update_meta([](auto& m) {
    m.account = "work";
    m.model = "m-1";
    m.effort = "high";
  });
  const auto src = s->meta_copy();
  const std::string source_log = read_file(engine->chats().table().session_dir("s-src") / "events.jsonl");

  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const SessionMeta& m = *made;
  EXPECT_TRUE(m.id.starts_with("s-") && m.id != "s-src");
  EXPECT_EQ(m.title, "Plan (fork)");  // the suffix once
  EXPECT_EQ(m.workspace_path, src.workspace_path);
  EXPECT_EQ(m.harness, src.harness);
  EXPECT_EQ(m.approval_mode, src.approval_mode);
  EXPECT_EQ(m.account, "work");
  EXPECT_EQ(m.model, "m-1");
  EXPECT_EQ(m.effort, std::nullopt);
  EXPECT_EQ(m.state, SessionState::idle);
  EXPECT_EQ(m.last_seq, 7u);
  EXPECT_EQ(m.last_seen_seq, 7u);
  EXPECT_EQ(m.pending_approvals, 0u);
  EXPECT_EQ(m.attention_seq, src.attention_seq);
  EXPECT_GE(m.last_prompt_ms, m.created_at_ms);

  // The harness forked the source's own conversation.
  EXPECT_EQ(fake->adapter->forks(), std::vector<std::string>{"h-s-src"});

  // Every event but the open approval, byte for byte, then the notice quoting the whole title.
  auto f = engine->chats().table().get_daemon_session(m.id);
  ASSERT_TRUE(f);
  auto copied = f->log->read_since(0);
  ASSERT_EQ(copied.size(), 6u);
  auto source_events = s->log->read_since(0);
  std::string expected;
  for (const auto& e : source_events) {
    if (const auto* q = std::get_if<ev::ApprovalRequested>(&e.payload); q && q->request.id == "ap-open") continue;
    expected += e.to_json() + "\n";
  }
  const std::string fork_log = read_file(engine->chats().table().session_dir(m.id) / "events.jsonl");
  ASSERT_TRUE(fork_log.starts_with(expected));
  EXPECT_EQ(copied.back().seq, 7u);
  EXPECT_EQ(copied.back().payload, ev::EventPayload(ev::Notice{"info", "Forked from \u201cPlan (fork)\u201d"}));
  EXPECT_EQ(f->last_agent_message(), "done");
  {
    // The copied change is recorded under the fork's workspace.
    const auto w = f->work_copy();
    EXPECT_TRUE(w.files.contains(checkouts::path_key(w.workspace + "/a.txt"))) << w.workspace;
    EXPECT_EQ(w.seq, 7u);
  }

  // The row: stored with the account and the read marker.
  auto row = core::db::SessionStore(db).get_session(m.id);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->account, "work");
  EXPECT_EQ((*row)->last_seen_seq, 7u);
  // The source is untouched.
  EXPECT_EQ(read_file(engine->chats().table().session_dir("s-src") / "events.jsonl"), source_log);
  EXPECT_EQ(s->meta_copy().last_seq, src.last_seq);
  EXPECT_FALSE(s->live_copy());

  // The fork is live: its harness answers a prompt.
  auto e = engine;
  auto id = m.id;
  auto turn = run([e, id]() -> rt::awaitable<Result<std::string>> {
    auto op = e->chats().turns().prompt(id, {items::TextBlock{"go on"}});
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f->last_agent_message() != "from the fork" && std::chrono::steady_clock::now() < deadline)
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_EQ(f->last_agent_message(), "from the fork");
}

// A harness whose chats share one runtime per account (OpenCode) forks onto that runtime, as a new or resumed
// chat does, and holds a lease on it.
TEST_F(ForkTest, AForkOfASharedRuntimeChatLeasesTheSharedRuntime) {
  auto s = source("s-src", "Plan");
  s->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::opencode; });
  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto live = engine->chats().table().get_daemon_session(made->id)->live_copy();
  ASSERT_TRUE(live);
  EXPECT_NE(live->lease, nullptr);
  EXPECT_EQ(fake->runtimes_built.load(), 1);
  // The lease hands its release to the runtime: end as the daemon does, while the runtime still runs.
  live.reset();
  auto e = engine;
  run([e]() -> rt::awaitable<void> {
    auto op = e->shutdown();
    co_await std::move(op);
  });
}

TEST_F(ForkTest, ADefaultTitleAndAnEmptyLog) {
  source("s-src", "proj");  // the folder's name: a default title
  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->title, "");
  auto f = engine->chats().table().get_daemon_session(made->id);
  auto events = f->log->read_since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].payload, ev::EventPayload(ev::Notice{"info", "Forked from an untitled chat"}));
  EXPECT_EQ(made->account, std::nullopt);
}

TEST_F(ForkTest, WithoutAnyResolutionNoApprovalRequestIsCopied) {
  auto s = source("s-src", "Asks");
  hub(s, ev::ApprovalRequested{command_approval("ap-1", "s-src")});
  hub(s, ev::ApprovalRequested{command_approval("ap-2", "s-src")});
  s->update_meta([&](auto& m) {
    m.state = SessionState::idle;  // the turn was stopped
  });
  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(kinds(engine->chats().table().get_daemon_session(made->id)), std::vector<std::string>{"notice"});
  EXPECT_EQ(made->last_seq, 1u);  // the fork's log numbers on from what it holds
}

TEST_F(ForkTest, Refusals) {
  expect_refused("s-nope", EngineError::Kind::NotFound, "unknown session s-nope");

  auto busy = source("s-busy", "Busy");
  hub(busy, ev::TurnStarted{"t1"});
  expect_refused("s-busy", EngineError::Kind::InvalidParams,
                 "session s-busy is busy; wait for the turn to finish or stop it, then fork");
  busy->update_meta([&](auto& m) { m.state = SessionState::requires_action; });
  expect_refused("s-busy", EngineError::Kind::InvalidParams,
                 "session s-busy is busy; wait for the turn to finish or stop it, then fork");

  {
    // A Codex chat whose harness never reported a thread id, and no wire log to recover it from.
    auto never = load("s-never");
    never->update_meta([](auto& m) { m.harness = protocol::ids::Harness::codex; });
  }
  expect_refused("s-never", EngineError::Kind::Unsupported,
                 "cannot fork Codex session s-never: no harness session id was persisted for it (its adapter "
                 "never reported one, or the session predates recording it), so there is no conversation to fork");

  auto skewed = source("s-skewed", "Skewed");
  hub(skewed, ev::Notice{"info", "one"});
  skewed->update_meta([&](auto& m) { m.last_seq = 9; });
  expect_refused("s-skewed", EngineError::Kind::Internal,
                 "copying the transcript of session s-skewed failed: read the log through seq 1, but the session is at "
                 "seq 9");

  // A harness whose adapter cannot fork: the adapter's own refusal.
  source("s-ok", "Fine");
  fake->adapter->fail("fork", adapters::Unsupported{"fork"}.error());
  expect_refused("s-ok", EngineError::Kind::Unsupported, "fork is not supported by this adapter");
  fake->adapter->fail("fork", "the harness crashed");
  expect_refused("s-ok", EngineError::Kind::Internal, "the harness crashed");
  fake->adapter->heal("fork");
  EXPECT_TRUE(fork("s-ok").ok());
}

TEST_F(ForkTest, AnEventArrivingDuringTheForkIsInTheCopyOrNotNeverHalf) {
  auto s = source("s-src", "Busy log");
  for (int i = 0; i < 200; ++i) hub(s, ev::Notice{"info", "before " + std::to_string(i)});
  for (int round = 0; round < 5; ++round) {
    auto e = engine;
    std::vector<rt::JoinHandle<void>> writers;
    for (int w = 0; w < 4; ++w)
      writers.push_back(spawn(ex(), write_notices(e, s, fmt::format("during {}/{}", round, w))));
    auto made = fork("s-src");
    for (auto& w : writers) run([&w]() -> rt::awaitable<void> { co_await w.join(); });
    ASSERT_TRUE(made.ok()) << made.error().to_string();

    // The copy is the source's log up to one event, whole: same lines, and nothing after the cut.
    const std::string copy = read_file(engine->chats().table().session_dir(made->id) / "events.jsonl");
    const std::string whole = read_file(engine->chats().table().session_dir("s-src") / "events.jsonl");
    const auto notice_at = copy.rfind("{\"seq\":", copy.size() - 2);
    const std::string copied = copy.substr(0, notice_at);
    EXPECT_TRUE(whole.starts_with(copied));
    ASSERT_FALSE(copied.empty());
    EXPECT_EQ(copied.back(), '\n');
    auto events = engine->chats().table().get_daemon_session(made->id)->log->read_since(0);
    ASSERT_GE(events.size(), 2u);
    const auto cut = events[events.size() - 2].seq;
    EXPECT_EQ(events.back().seq, cut + 1);  // the notice follows the last copied event
    auto source_events = s->log->read_since(0);
    std::size_t kept = 0;
    for (const auto& ev : source_events) kept += ev.seq <= cut ? 1 : 0;
    EXPECT_EQ(events.size() - 1, kept);
  }
}

TEST_F(ForkTest, AForkComesBackAfterARestart) {
  auto s = source("s-src", "Keep");
  hub(s, ev::ItemCompleted{"m1", items::AgentMessage{{items::TextBlock{"kept"}}}});
  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto db = core::db::Db::open(dir.path() / "fork.sqlite3");
  auto second = *Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(ports));
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  auto f = second->chats().table().get_daemon_session(made->id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta_copy().title, "Keep (fork)");
  EXPECT_EQ(f->meta_copy().last_seq, 2u);
  EXPECT_EQ(f->last_agent_message(), "kept");
}

// A chat that works in its branch's worktree: the fork's harness works in the same worktree.
TEST_F(ForkTest, AChatInABranchWorktreeForksIntoTheSameWorktree) {
  qz::testing::isolate_git();
  const fs::path repo = fs::canonical(dir.path() / "proj");
  qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  auto s = source("s-src", "Branch work");
  s->update_meta([&](auto& m) { m.branch = "feature/f"; });
  hub(s, ev::Notice{"info", "before"});

  auto made = fork("s-src");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->branch, "feature/f");
  EXPECT_EQ(made->workspace_path, s->meta_copy().workspace_path);
  auto live = engine->chats().table().get_daemon_session(made->id)->live_copy();
  ASSERT_TRUE(live);
  const fs::path tree = live->cwd;
  EXPECT_EQ(live->repo_root, repo.string());
  EXPECT_TRUE(tree.string().starts_with(engine->worktrees().root().string())) << tree;
  EXPECT_EQ(qz::testing::sh_trim(tree, "git branch --show-current"), "feature/f");
  {
    // The work record still belongs to the chat's workspace.
    auto f = engine->chats().table().get_daemon_session(made->id);
    EXPECT_EQ(f->work_copy().workspace, s->meta_copy().workspace_path);
  }

  // The worktree is the branch's for good: a second fork reuses it.
  auto again = fork("s-src");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(engine->chats().table().get_daemon_session(again->id)->live_copy()->cwd, tree.string());
  EXPECT_EQ(qz::testing::sh_trim(repo, "git worktree list | wc -l"), "2");
}

}  // namespace
}  // namespace qz::engine::testing
