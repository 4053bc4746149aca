// Engine core: look-ups and their fixed errors, capabilities without a harness, construction and the small
// helpers.

#include <cstdlib>

#include "adapters/adapter.hpp"
#include "core/db/settings.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/switches/switches.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

// One chat is walked through its states in order: unknown id, loaded with nothing to resume,
// resumable, then live. Each step changes s-1 for the next, so the blocks cannot be reordered.
TEST_F(EngineTest, LookUpsAnswerWithTheirFixedErrors) {
  auto s = load("s-1");
  auto missing = engine->chats().table().require_session("s-2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(wire::into_rpc_error(missing.error()), (wire::RpcError{-32001, "unknown session s-2"}));
  EXPECT_EQ(*engine->chats().table().require_session("s-1"), s);
  // The same miss has two forms: require_session carries an error ready for the RPC reply, while
  // get_session just gives an empty result.
  EXPECT_FALSE(engine->chats().table().get_session("s-2"));
  EXPECT_EQ(engine->chats().table().get_session("s-1")->title, "proj");

  // A Codex chat with no stored id and no wire log to recover one from cannot be resumed.
  s->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::codex; });
  auto no_live = engine->chats().table().require_live(s, "s-1");
  ASSERT_FALSE(no_live.ok());
  EXPECT_EQ(wire::into_rpc_error(no_live.error()),
            (wire::RpcError{-32002, "session s-1 has no live process (it cannot be resumed \u2014 no harness session "
                                    "id was persisted; create a new session)"}));
  // The id goes straight into the database and s itself is not touched, yet the next call answers
  // differently. So require_live consults the stored row, not only the session in memory, to
  // choose between "cannot be resumed" and "send a message".
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id("s-1", "h-9").ok());
  EXPECT_EQ(wire::into_rpc_error(engine->chats().table().require_live(s, "s-1").error()).message,
            "session s-1 has no live process (send a message to resume it)");

  auto live = go_live("s-1", s, "hang\n");
  auto got = engine->chats().table().require_live(s, "s-1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->handle, live.handle);
  EXPECT_EQ(got->adapter, live.adapter);
}

TEST_F(EngineTest, CapabilitiesWithoutAHarnessOnlyOfferFork) {
  auto s = load("s-1");
  auto caps = engine->chats().table().capabilities("s-1");
  ASSERT_TRUE(caps.ok());
  protocol::session::Capabilities want;
  want.fork = true;
  EXPECT_EQ(*caps, want);
  // With no harness set, fork was offered; naming one that has no running process takes even that
  // away, leaving the all-default value.
  s->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::acp; });
  EXPECT_EQ(*engine->chats().table().capabilities("s-1"), protocol::session::Capabilities{});
  EXPECT_EQ(engine->chats().table().capabilities("nope").error().kind(), ErrorKind::not_found);
  // Once a process is attached, the model list comes through from the fake adapter.
  go_live("s-1", s, "hang\n");
  EXPECT_EQ(engine->chats().table().capabilities("s-1")->models, std::vector<std::string>{"fake-1"});
}

TEST_F(EngineTest, StopOwnLeavesSharedRuntimesAlone) {
  auto s = load("s-1");
  auto live = go_live("s-1", s, "hang\n");
  // A lease marks the runtime as shared. stop_own then still reports success but never reaches the
  // adapter, so the stop count stays at 0.
  live.lease = std::make_shared<RuntimeLease>();
  // The lambda copies live as it stands here, lease included. The coroutine reads that copy from
  // the closure, which must therefore outlive it; run finishes the coroutine before the temporary
  // closure is destroyed.
  auto r1 = run([live]() -> rt::awaitable<Result<void>> {
    auto op = live.stop_own();
    co_return co_await std::move(op);
  });
  EXPECT_TRUE(r1.ok());
  EXPECT_EQ(adapter->stops(), 0);
  // Dropping the lease must come before the second lambda takes its copy; without one, the same
  // call stops the adapter once.
  live.lease.reset();
  auto r2 = run([live]() -> rt::awaitable<Result<void>> {
    auto op = live.stop_own();
    co_return co_await std::move(op);
  });
  EXPECT_TRUE(r2.ok());
  EXPECT_EQ(adapter->stops(), 1);
}

TEST_F(EngineTest, ShellRefusalAndAdapterErrors) {
  EXPECT_TRUE(require_shell().ok());
  pty::DISABLED = true;
  auto refused = require_shell();
  // The flag is global, so it is restored before the ASSERT below, which returns from the test on
  // failure and would leave the shell disabled for later tests.
  pty::DISABLED = false;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(wire::into_rpc_error(refused.error()),
            (wire::RpcError{
                -32602, "the setup command in .quillory/worktree.toml is turned off on this gateway (--no-terminal)"}));
  // The unsupported case is recognised beneath the added context, and "rewinding" does not appear
  // in the reply. Other errors get the general code -32000 and keep their context, outermost
  // first.
  auto unsupported = adapter_err(adapters::Unsupported{"rewind"}.error().context("rewinding"));
  EXPECT_EQ(wire::into_rpc_error(unsupported), (wire::RpcError{-32004, "rewind is not supported by this adapter"}));
  auto other = adapter_err(Error("pipe closed").context("sending prompt"));
  EXPECT_EQ(wire::into_rpc_error(other), (wire::RpcError{-32000, "sending prompt: pipe closed"}));
  EXPECT_EQ(EngineError::from(not_found("unknown session x")).debug(), R"(NotFound("unknown session x"))");
  EXPECT_EQ(wire::into_rpc_error(orphaned("o")).code, -32003);
}

TEST_F(EngineTest, KeepAwakeModeFromItsSetting) {
  struct Case {
    std::optional<std::string> value;
    KeepAwakeMode mode;
  };
  // The setting is stored as JSON text, so the quotes are part of the value: "always" in quotes is
  // recognised, while the bare word is not. Unknown, malformed and absent values all fall back to
  // while_agents_run.
  const std::vector<Case> cases = {
      {R"("always")", KeepAwakeMode::always},
      {R"("never")", KeepAwakeMode::never},
      {R"("sometimes")", KeepAwakeMode::while_agents_run},
      {"always", KeepAwakeMode::while_agents_run},
      {std::nullopt, KeepAwakeMode::while_agents_run},
  };
  for (const auto& c : cases) {
    // A new directory and database per case keeps one case's setting from leaking into the next,
    // notably the one that stores nothing.
    qz::testing::TempDir d;
    auto db = core::db::Db::open(d.path() / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    if (c.value) { ASSERT_TRUE(core::db::SettingStore(*db).set_setting("keep_awake", *c.value).ok()); }
    auto e = Engine::create(ex(), d.path(), app::engine_stores(*db), app::engine_ports());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ((*e)->keep_awake().power().mode(), c.mode) << c.value.value_or("(none)");
    EXPECT_TRUE(std::filesystem::is_directory(d.path() / "worktrees"));
  }
  qz::testing::TempDir d;
  // A regular file stands where the data dir should be, so creating worktrees beneath it must
  // fail. The temporary stream closes at the end of this statement, leaving the file in place.
  std::ofstream(d.path() / "file") << "x";
  auto db = core::db::Db::open(d.path() / "qz.sqlite3");
  auto e = Engine::create(ex(), d.path() / "file", app::engine_stores(*db), app::engine_ports());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().to_string().find("creating worktrees root " + (d.path() / "file" / "worktrees").string()),
            std::string::npos);
}

// Nothing in the engine frames a client's lines: made without the server's writer it is refused, and
// leaves the data dir as it was.
TEST_F(EngineTest, RefusedWithoutANotificationWriter) {
  qz::testing::TempDir d;
  auto db = core::db::Db::open(d.path() / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  // The ports argument is left out here, unlike in the successful calls above.
  auto e = Engine::create(ex(), d.path(), app::engine_stores(*db));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "the engine needs a notification writer");
  EXPECT_FALSE(std::filesystem::exists(d.path() / "worktrees"));
}

TEST(EngineHelpersTest, ExpandTilde) {
  const char* old = std::getenv("HOME");
  // HOME is copied because setenv may invalidate the pointer from getenv. Afterwards old only
  // tells whether HOME was set, so an unset HOME stays unset at the end.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/Users/a", 1);
  EXPECT_EQ(expand_tilde("~"), "/Users/a");
  EXPECT_EQ(expand_tilde("~/src"), "/Users/a/src");
  EXPECT_EQ(expand_tilde("~/"), "/Users/a/");
  // Only a lone tilde or a leading "~/" is expanded; another user's home and a tilde further along
  // pass through unchanged.
  EXPECT_EQ(expand_tilde("~bob/x"), "~bob/x");
  EXPECT_EQ(expand_tilde("/tmp/~"), "/tmp/~");
  EXPECT_EQ(expand_tilde(""), "");
  ::unsetenv("HOME");
  // Without HOME there is nothing to substitute, so the path comes back as given.
  EXPECT_EQ(expand_tilde("~/src"), "~/src");
  EXPECT_EQ(expand_tilde("~"), "~");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(EngineHelpersTest, DefaultTitles) {
  struct Case {
    std::string path, title;
    std::optional<std::string> branch;
    bool is_default;
  };
  // A title counts as default when it is empty, equals the last path component, or equals the
  // branch. The match is exact: "Proj" and "proj " both fail against "proj". Paths ending in "/"
  // or ".." supply no usable name, so even the title ".." is not default.
  const std::vector<Case> cases = {
      {"/Users/a/proj", "", std::nullopt, true},       {"/Users/a/proj", "proj", std::nullopt, true},
      {"/Users/a/proj", "Proj", std::nullopt, false},  {"/Users/a/proj", "fix-it", std::string("fix-it"), true},
      {"/Users/a/proj", "proj ", std::nullopt, false}, {"/", "x", std::nullopt, false},
      {"/Users/a/..", "..", std::nullopt, false},
  };
  for (const auto& c : cases) {
    protocol::session::SessionMeta m;
    m.workspace_path = c.path;
    m.title = c.title;
    m.branch = c.branch;
    EXPECT_EQ(is_default_title(m), c.is_default) << c.path << " / " << c.title;
  }
}

TEST_F(EngineTest, LastAgentMessageReadsBackPastTheTailOnceThenCaches) {
  auto s = load("s-1");
  ev::EventPayload msg =
      ev::ItemCompleted{"it-1", protocol::items::AgentMessage{{protocol::items::TextBlock{"found me"}}}};
  EXPECT_TRUE(s->log->append(msg).ok());
  // These 1500 notices bury the only agent message, so a look at just the newest entries would
  // miss it.
  for (int i = 0; i < 1500; ++i) EXPECT_TRUE(s->log->append(ev::Notice{"info", "n"}).ok());
  // The events were appended directly to the log, so the session's last_seq is brought level by
  // hand before the first read.
  s->update_meta([&](auto& m) { m.last_seq = s->log->last_seq(); });
  EXPECT_EQ(s->last_agent_message(), "found me");
  EXPECT_TRUE(
      s->log->append(ev::ItemCompleted{"it-2", protocol::items::AgentMessage{{protocol::items::TextBlock{"newer"}}}})
          .ok());
  // The newer message also went directly to the log, which does not refresh the answer remembered
  // by the first call.
  EXPECT_EQ(s->last_agent_message(), "found me") << "answered from the cache";
  auto empty = load("s-2");
  EXPECT_EQ(empty->last_agent_message(), std::nullopt);
}

}  // namespace
}  // namespace qz::engine::testing
