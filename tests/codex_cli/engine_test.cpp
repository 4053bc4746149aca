// A Codex chat through the engine against the real `codex app-server`: a prompt that comes while the chat's
// dead child is still being let go waits for that and goes to the child that replaces it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "adapters/agents/codex/family.hpp"
#include "codex_cli/model_service.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "support/rt/rt.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Svc = qz::testing::codex::ModelService;

// The built Codex adapter on the installed CLI, in the test's own home.
struct CliServices : HarnessPort, AccountsPort {
  std::shared_ptr<const adapters::harness::Families> cli_families;
  EnvPairs env;
  std::shared_ptr<const adapters::harness::Families> families() override { return cli_families; }
  EnvPairs account_env(std::string_view, const std::optional<std::string>&) override { return env; }
};

class CodexEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CODEX_CLI))
      GTEST_SKIP() << "the Codex CLI is not installed at " << QZ_CODEX_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "proj", "data"}) fs::create_directories(dir.path() / d);
    std::system(("git -C " + (dir.path() / "proj").string() + " init -q").c_str());
    service.configure(dir.path() / "home" / ".codex");
    adapters::agents::codex::adapter::Options opts;
    opts.program = QZ_CODEX_CLI;
    opts.timings.request = 30s;
    opts.timings.shutdown_grace = 2000ms;
    services = std::make_shared<CliServices>();
    services->cli_families =
        std::make_shared<const adapters::harness::Families>(std::vector<std::shared_ptr<const adapters::Family>>{
            std::make_shared<adapters::agents::codex::CodexFamily>(opts)});
    services->env = {{"HOME", (dir.path() / "home").string()},
                     {"CODEX_HOME", (dir.path() / "home" / ".codex").string()}};
    auto db = core::db::Db::open(dir.path() / "data" / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    auto e = Engine::create(runtime.executor(), dir.path() / "data", app::engine_stores(*db),
                            app::engine_ports(Ports{.harness = services, .accounts = services}));
    ASSERT_TRUE(e.ok());
    engine = *e;
  }
  void TearDown() override {
    if (engine) {
      auto e = engine;
      rt::block_on(runtime, [e]() -> rt::awaitable<void> {
        auto op = e->shutdown();
        co_await std::move(op);
      });
    }
    runtime.shutdown();
  }

  Result<std::string> prompt(const std::string& id, const std::string& text) {
    auto e = engine;
    adapters::ContentBlocks content{protocol::items::TextBlock{text}};
    return rt::block_on(runtime, [e, id, content]() -> rt::awaitable<Result<std::string>> {
      auto op = e->chats().turns().prompt(id, content);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  // The kinds of the chat's logged events, in order.
  static std::vector<std::string> kinds(const SessionPtr& s) {
    std::vector<std::string> out;
    for (const auto& e : s->log->read_since(0)) out.emplace_back(e.payload.kind());
    return out;
  }
  static bool logged(const SessionPtr& s, std::string_view kind, std::size_t times = 1) {
    std::size_t n = 0;
    for (const auto& k : kinds(s)) n += k == kind;
    return n >= times;
  }

  rt::TaskGroup tasks;  // the test's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::TempDir dir;
  Svc service;
  std::shared_ptr<CliServices> services;
  EnginePtr engine;
};

TEST_F(CodexEngine, APromptWhileTheDeadChildIsLetGoGoesToItsSuccessor) {
  qz::testing::StubGate gate;
  service.then(Svc::stream({Svc::message("never seen")}, {}, [&] { gate.wait(); }));
  service.then(Svc::text("After the restart"));
  CreateSessionParams p;
  p.workspace_path = (dir.path() / "proj").string();
  p.harness = "codex";
  auto e = engine;
  auto made = rt::block_on(runtime, [e, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
    auto op = e->chats().launcher().create_session(p);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string id = made->id;
  auto s = engine->chats().table().get_daemon_session(id);
  ASSERT_TRUE(s && s->live_copy());
  auto first = *s->live_copy();

  ASSERT_TRUE(prompt(id, "hold on").ok());
  ASSERT_TRUE(qz::testing::eventually([&] { return logged(s, "turn_started"); }, 60s));
  ASSERT_TRUE(qz::testing::eventually([&] { return !service.turns().empty(); }, 60s));

  // The chat's turn hold keeps its pump from handling the child's end, and so from letting the child go.
  auto& turn_lock = SessionLocksForTests::turn(*s);
  auto held = rt::block_on(runtime, turn_lock.lock());
  ASSERT_EQ(::kill(-static_cast<pid_t>(first.handle->child_process()->pgid), SIGKILL), 0);
  ASSERT_TRUE(qz::testing::eventually([&] { return first.handle->ended() && turn_lock.waiting() == 1; }, 30s));
  // A prompt now still finds the dead child's handle live, and waits for the turn behind the pump.
  auto again = tasks.spawn(runtime.executor(), [e, id]() -> rt::awaitable<Result<std::string>> {
    adapters::ContentBlocks content{protocol::items::TextBlock{"still there?"}};
    auto op = e->chats().turns().prompt(id, content);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(qz::testing::eventually([&] { return turn_lock.waiting() == 2; }, 30s));
  held.unlock();

  auto sent = rt::block_on(runtime, again.join());
  gate.open();
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  ASSERT_TRUE(qz::testing::eventually([&] { return logged(s, "turn_completed"); }, 60s));
  auto live = s->live_copy();
  ASSERT_TRUE(live);
  EXPECT_NE(live->handle, first.handle);
  // The dead child's turn failed and it was let go before the new child's turn began.
  auto seen = kinds(s);
  auto failed = std::find(seen.begin(), seen.end(), "turn_failed");
  auto stopped = std::find(seen.begin(), seen.end(), "agent_stopped");
  auto completed = std::find(seen.begin(), seen.end(), "turn_completed");
  EXPECT_TRUE(failed < stopped && stopped < completed);
  bool answered = false;
  for (const auto& ev : s->log->read_since(0))
    if (json::to_text(ev.payload).find("After the restart") != std::string::npos) answered = true;
  std::string dump;
  for (const auto& ev : s->log->read_since(0)) dump += json::to_text(ev.payload) + "\n";
  EXPECT_TRUE(answered) << dump;
}

}  // namespace
}  // namespace qz::engine
