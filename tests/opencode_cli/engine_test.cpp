// An OpenCode chat through the engine against the real `opencode serve`: a prompt that comes while the chat
// on a dead server is still being let go waits for that and goes to the server that replaces it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "adapters/agents/opencode/family.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/listening_ports/scan.hpp"
#include "opencode_cli/fixture.hpp"
#include "support/rt/rt.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace oc = adapters::agents::opencode;

// The built OpenCode adapter on the installed CLI, offline, in the test's own home.
struct CliServices : HarnessPort, AccountsPort {
  std::shared_ptr<const adapters::harness::Families> cli_families;
  EnvPairs env;
  std::shared_ptr<const adapters::harness::Families> families() override { return cli_families; }
  EnvPairs account_env(std::string_view, const std::optional<std::string>&) override { return env; }
};

class OpencodeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oc::testing::opencode_installed())
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "wd", "data"}) fs::create_directories(dir.path() / d);
    oc::adapter::Options opts;
    opts.program = QZ_OPENCODE_CLI;
    opts.stop_grace = 3000ms;
    opts.listen_line_wait = 60s;
    opts.health_limit = 60s;
    services = std::make_shared<CliServices>();
    services->cli_families = std::make_shared<const adapters::harness::Families>(
        std::vector<std::shared_ptr<const adapters::Family>>{std::make_shared<oc::OpencodeFamily>(opts)});
    services->env = oc::testing::opencode_env(dir.path() / "home", model.opencode_config());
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

  // The text of each of the chat's logged events, in order.
  static std::vector<std::string> logged(const SessionPtr& s) {
    std::vector<std::string> out;
    for (const auto& e : s->log->read_since(0)) out.push_back(json::to_text(e.payload));
    return out;
  }
  static std::size_t count(const SessionPtr& s, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& e : logged(s)) n += e.find(needle) != std::string::npos;
    return n;
  }

  rt::TaskGroup tasks;  // the test's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::TempDir dir;
  qz::testing::ModelStub model;
  std::shared_ptr<CliServices> services;
  EnginePtr engine;
};

TEST_F(OpencodeEngine, APromptWhileTheDeadServersChatIsLetGoGoesToTheNextServer) {
  auto gate = std::make_shared<qz::testing::StubGate>();
  model.script({.text = {"Cut", " off"}, .gate = gate});
  model.script({.text = {"After the restart"}});
  CreateSessionParams p;
  p.workspace_path = (dir.path() / "wd").string();
  p.harness = "opencode";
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
  auto server = std::dynamic_pointer_cast<oc::adapter::OpencodeAdapter>(first.adapter);
  ASSERT_TRUE(server);

  auto prompt = [e, id](std::string text) {
    return [e, id, text]() -> rt::awaitable<Result<std::string>> {
      adapters::ContentBlocks content{protocol::items::TextBlock{text}};
      auto op = e->chats().turns().prompt(id, content);
      auto r = co_await std::move(op);
      co_return r;
    };
  };
  ASSERT_TRUE(rt::block_on(runtime, prompt("one")).ok());
  ASSERT_TRUE(qz::testing::eventually([&] { return count(s, "\"item_delta\"") > 0; }, 60s));

  // The chat's turn hold keeps its pump from handling the server's end, and so from letting the chat go.
  auto& turn_lock = SessionLocksForTests::turn(*s);
  auto held = rt::block_on(runtime, turn_lock.lock());
  ASSERT_EQ(::kill(static_cast<pid_t>(server->server_pid()), SIGKILL), 0);
  ASSERT_TRUE(qz::testing::eventually([&] { return !server->alive() && turn_lock.waiting() == 1; }, 30s));
  // A prompt now still finds the chat live on the dead server, and waits for the turn behind the pump.
  auto again = tasks.spawn(runtime.executor(), prompt("two"));
  ASSERT_TRUE(qz::testing::eventually([&] { return turn_lock.waiting() == 2; }, 30s));
  held.unlock();

  auto sent = rt::block_on(runtime, again.join());
  gate->open();
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  ASSERT_TRUE(qz::testing::eventually([&] { return count(s, "\"turn_completed\"") == 1; }, 60s));
  EXPECT_GE(count(s, "After the restart"), 1u);
  auto live = s->live_copy();
  ASSERT_TRUE(live);
  EXPECT_NE(live->handle, first.handle);
}

// OpenCode chats share one server: it is every such chat's harness, never one chat's own root, and its own
// port is the harness's, not a chat's.
TEST_F(OpencodeEngine, ThePortScanSeesTheSharedServerAsEveryOpencodeChatsHarness) {
  auto e = engine;
  std::vector<std::string> ids;
  for (const char* folder : {"wd", "wd/sub"}) {
    fs::create_directories(dir.path() / folder);
    CreateSessionParams p;
    p.workspace_path = (dir.path() / folder).string();
    p.harness = "opencode";
    auto made = rt::block_on(runtime, [e, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
      auto op = e->chats().launcher().create_session(p);
      auto r = co_await std::move(op);
      co_return r;
    });
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    ids.push_back(made->id);
  }
  auto s = engine->chats().table().get_daemon_session(ids[0]);
  ASSERT_TRUE(s && s->live_copy());
  auto server = std::dynamic_pointer_cast<oc::adapter::OpencodeAdapter>(s->live_copy()->adapter);
  ASSERT_TRUE(server);
  const auto server_pid = static_cast<std::int32_t>(server->server_pid());
  ASSERT_GT(server_pid, 0);

  auto live = ports::live_sessions(engine->chats().table());
  ASSERT_EQ(live.size(), 2u);
  for (const auto& chat : live) {
    SCOPED_TRACE(chat.session_id);
    EXPECT_EQ(chat.pid, server_pid);
    EXPECT_EQ(chat.own_pid, std::nullopt);
  }
  auto ctx = ports::resolve(live);
  EXPECT_TRUE(ctx.own.contains(server_pid));
  EXPECT_TRUE(ctx.owners.empty());

  const std::string url = server->base_url();
  const auto port = std::stoi(url.substr(url.rfind(':') + 1));
  auto table = std::make_shared<ports::Ports>();
  auto chats = engine->chats().table().shared_from_this();
  rt::block_on(runtime, [chats, table]() -> rt::awaitable<void> { co_await ports::scan(chats, table); });
  const ports::PortList listed = table->snapshot();
  const ports::Port* row = nullptr;
  for (const auto& r : listed.ports)
    if (r.port == port) row = &r;
  ASSERT_NE(row, nullptr) << listed.ports.size() << " rows";
  EXPECT_EQ(row->pid, server_pid);
  EXPECT_TRUE(row->ignored);
}

}  // namespace
}  // namespace qz::engine
