// A Claude Code chat through the engine against the real CLI, offline and without an account: created,
// prompted (its turn fails for want of a sign-in), stopped, and brought live again on its harness session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/claude/family.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "support/rt/rt.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev = protocol::events;
using adapters::agents::claude::adapter::ClaudeAdapter;

// The built Claude Code adapter on the installed CLI; every chat gets an empty home and configuration.
struct CliServices : HarnessPort, AccountsPort {
  // SetUp fills both fields before the engine is created; families() then hands out this same
  // shared set on each call.
  std::shared_ptr<const adapters::harness::Families> cli_families;
  EnvPairs env;
  std::shared_ptr<const adapters::harness::Families> families() override { return cli_families; }
  // Both arguments are ignored, so the account a chat names makes no difference to its
  // environment.
  EnvPairs account_env(std::string_view, const std::optional<std::string>&) override { return env; }
};

class ClaudeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but TearDown still does,
    // with `engine` null.
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "wd", "data"}) fs::create_directories(dir.path() / d);
    adapters::agents::claude::adapter::Options opts;
    opts.program = QZ_CLAUDE_CLI;
    opts.background_probe = false;
    opts.timings.auth_resend = 20ms;
    opts.timings.shutdown_grace = 2000ms;
    services = std::make_shared<CliServices>();
    services->cli_families =
        std::make_shared<const adapters::harness::Families>(std::vector<std::shared_ptr<const adapters::Family>>{
            std::make_shared<adapters::agents::claude::ClaudeFamily>(opts)});
    // Home and configuration lie inside the temporary folder, so a sign-in stored on the machine
    // under the usual home is not picked up.
    services->env = {{"HOME", (dir.path() / "home").string()},
                     {"CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string()},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    auto db = core::db::Db::open(dir.path() / "data" / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    auto e = Engine::create(runtime.executor(), dir.path() / "data", app::engine_stores(*db),
                            app::engine_ports(Ports{.harness = services, .accounts = services}));
    ASSERT_TRUE(e.ok());
    engine = *e;
  }
  void TearDown() override {
    // Null when SetUp skipped or an assertion there ended it early.
    if (engine) {
      auto e = engine;
      // The engine's shutdown is a coroutine that runs on the runtime, so it must finish before
      // the runtime itself is shut down.
      rt::block_on(runtime, [e]() -> rt::awaitable<void> {
        auto op = e->shutdown();
        co_await std::move(op);
      });
    }
    runtime.shutdown();
  }

  // Waits until `pred` holds, up to a generous deadline.
  template <class P>
  bool eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // The predicate is tested before the deadline, so a condition that comes true during the last
    // sleep still counts.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Reads the log from its start on each call, so an event written before the wait began is found
  // too.
  bool logged(const SessionPtr& s, std::string_view kind) {
    for (const auto& e : s->log->read_since(0))
      if (e.payload.kind() == kind) return true;
    return false;
  }

  // Members are destroyed in reverse order: the engine goes first, then the services and the
  // folder, and the runtime last.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::TempDir dir;
  std::shared_ptr<CliServices> services;
  EnginePtr engine;
};

TEST_F(ClaudeEngine, AChatStoppedAndBroughtLiveAgainResumesItsHarnessSession) {
  CreateSessionParams p;
  p.workspace_path = (dir.path() / "wd").string();
  p.harness = "claude";
  auto e = engine;
  auto made = rt::block_on(runtime, [e, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
    auto op = e->chats().launcher().create_session(p);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string id = made->id;
  // The harness knows the conversation by the chat's id without its first two characters: "xx1234"
  // would give "1234".
  const std::string uuid = id.substr(2);
  auto s = engine->chats().table().get_daemon_session(id);
  ASSERT_TRUE(s && s->live_copy());

  // Offline, the turn fails for want of a sign-in; the conversation is on record under the chat's id.
  adapters::ContentBlocks hi{protocol::items::TextBlock{"hi"}};
  auto turn = rt::block_on(runtime, [e, id, hi]() -> rt::awaitable<Result<std::string>> {
    auto op = e->chats().turns().prompt(id, hi);
    auto r = co_await std::move(op);
    co_return r;
  });
  // This says only that the prompt was accepted; how the turn ended is read from the log.
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  ASSERT_TRUE(eventually([&] { return logged(s, "turn_failed") || logged(s, "turn_completed"); }));

  // Stopped: its pump sees the stream end and empties the live slot.
  auto first = *s->live_copy();
  const auto first_pid = first.handle->root_pid().value_or(0);
  ASSERT_TRUE(rt::block_on(runtime, first.adapter->shutdown(first.handle)).ok());
  // The slot is emptied by the pump, not by the shutdown call, so it may lag behind; ensure_live
  // must not run while the old child still fills it.
  ASSERT_TRUE(eventually([&] { return !s->live_copy(); }));
  // Drops the test's own hold on the old adapter and handle before the relaunch.
  first = LiveAdapter{};

  auto live = rt::block_on(runtime, [e, id, s]() -> rt::awaitable<Result<LiveAdapter>> {
    auto op = e->chats().launcher().ensure_live(id, s);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  // The adapter handed back must be the one now in the session's slot, not a second child beside
  // it.
  EXPECT_EQ(s->live_copy()->handle, live->handle);
  const auto pid = live->handle->root_pid().value_or(0);
  // Zero stands for a missing pid, which has no /proc entry to read.
  ASSERT_NE(pid, 0u);
  EXPECT_NE(pid, first_pid);
  // The new child resumes the chat's own conversation.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The kernel separates arguments with NUL bytes; as spaces, "--resume" and the id form one
  // searchable text, which also proves that the id directly follows the flag.
  std::replace(args.begin(), args.end(), '\0', ' ');
  EXPECT_NE(args.find("--resume " + uuid), std::string::npos) << args;
}

}  // namespace
}  // namespace qz::engine
