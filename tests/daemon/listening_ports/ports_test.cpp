// The port table over a real engine: a real listener in a chat's harness process tree, `port.list`'s long
// poll with injected waits, and the staleness rule with an injected clock.

#include <gtest/gtest.h>

// Before the adapters' headers on purpose: its declaration of the harness handle must agree with theirs.
#include "daemon/listening_ports/live_chats.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapters/agents/acp/adapter.hpp"
#include "adapters/agents/claude/adapter.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/listening_ports/scan.hpp"
#include "daemon/rpc/served.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/rpc/port/port.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::ports {

// The table's private state, for tests that set up or observe what a client cannot.
struct PortsForTests {
  static void mark_loop_started(Ports& t) { t.loop_started_ = true; }
  static bool loop_started(const Ports& t) { return t.loop_started_.load(); }
  static std::uint64_t waiters(const Ports& t) { return t.waiters_.load(); }
  static std::uint64_t last_demand_ms(const Ports& t) { return t.last_demand_ms_.load(); }
  static void set_last_scan(Ports& t, std::optional<rt::Clock::time_point> at) {
    std::lock_guard l(t.state_mutex_);
    t.state_.last_scan = at;
  }
  static std::optional<rt::Clock::time_point> last_scan(const Ports& t) {
    std::lock_guard l(t.state_mutex_);
    return t.state_.last_scan;
  }
  static std::uint64_t scans(const Ports& t) {
    std::lock_guard l(t.state_mutex_);
    return t.state_.scans;
  }
  // Publishes a new revision as a scan that changed the rows would.
  static void commit_change(Ports& t) {
    std::vector<Port> rows;
    {
      std::lock_guard l(t.state_mutex_);
      rows = t.state_.rows;
    }
    Port p;
    p.port = static_cast<std::uint16_t>(rows.size() + 1);
    rows.push_back(p);
    t.publish(std::move(rows));
  }
};

namespace {

using T = PortsForTests;

using namespace std::chrono_literals;
using rt::awaitable;

// A stand-in harness: a shell whose child listens on 127.0.0.1 and writes its port to a file. The shell
// leads its own process group, killed as a whole at the end.
class FakeHarness {
 public:
  FakeHarness(const std::filesystem::path& dir) : port_file_(dir / "port") {
    const std::string script =
        "cd / && python3 -c 'import socket,sys,time,os\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen()\n"
        "open(sys.argv[1]+\".tmp\",\"w\").write(str(s.getsockname()[1])); os.rename(sys.argv[1]+\".tmp\",sys.argv[1])\n"
        "time.sleep(600)' \"$0\" & wait";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string file = port_file_.string();
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), file.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~FakeHarness() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The listener's port, once it listens.
  std::uint16_t port() {
    for (int i = 0; i < 2000 && !std::filesystem::exists(port_file_); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(port_file_);
    int p = 0;
    in >> p;
    return static_cast<std::uint16_t>(p);
  }

 private:
  std::filesystem::path port_file_;
  pid_t pid_ = -1;
};

class PortsTest : public engine::testing::EngineTest {
 protected:
  ~PortsTest() override { net::DISABLED = false; }

  // A table whose clock the test moves, whose loop counts as started (so only the test scans), and whose
  // last scan is fresh.
  std::shared_ptr<Ports> quiet_table(Options opts = {}) {
    opts.now = [this] { return fake_now.load(); };
    auto t = std::make_shared<Ports>(opts);
    T::mark_loop_started(*t);
    T::set_last_scan(*t, fake_now.load());
    return t;
  }

  // port.list bound as the method table binds it, over the test's table instead of the engine's.
  static rpc::Method list_row(std::shared_ptr<Ports> t) {
    return rpc::bind<protocol::params::ListParams>(
        "port.list",
        [t](std::shared_ptr<engine::Engine> e, protocol::params::ListParams p) {
          return rpc::port::list_of(std::move(e), t, std::move(p));
        },
        rpc::port::net_enabled);
  }
  // One port.list over table `t`, not yet awaited.
  static awaitable<rpc::Outcome> list(json::Value params, std::shared_ptr<engine::Engine> e, std::shared_ptr<Ports> t) {
    return list_row(std::move(t))
        .run(rpc::RequestCtx{rpc::testing::served_ptr(std::move(e), nullptr), nullptr, "host"}, std::move(params));
  }

  // (code or 0, result) of one port.list.
  std::pair<std::int64_t, json::Value> list_now(std::shared_ptr<Ports> t, json::Value params) {
    auto e = engine;
    return run([e, t, params]() -> awaitable<std::pair<std::int64_t, json::Value>> {
      auto op = rt::with_timeout(10s, list(params, e, t));
      auto out = co_await std::move(op);
      EXPECT_TRUE(out.ok()) << "port.list did not answer";
      if (!out.ok()) co_return std::pair<std::int64_t, json::Value>{-1, {}};
      if (!out->ok()) co_return std::pair<std::int64_t, json::Value>{out->failure().code, out->failure().message};
      co_return std::pair<std::int64_t, json::Value>{0, out->result()};
    });
  }

  std::atomic<rt::Clock::time_point> fake_now{rt::Clock::now()};
};

TEST_F(PortsTest, ListenerInAChatsProcessTreeIsListedAsTheChats) {
  auto chat = load("chat-1");
  FakeHarness harness(dir.path());
  ASSERT_GT(harness.pid(), 0);
  const std::uint16_t port = harness.port();
  ASSERT_NE(port, 0);
  {
    auto acp = std::make_shared<adapters::agents::acp::adapter::AcpHandle>();
    acp->agent_cmd = "fake-agent";
    acp->guard.pid = static_cast<std::uint32_t>(harness.pid());
    acp->guard.pgid = acp->guard.pid;
    engine::LiveAdapter live{nullptr, acp, dir.path().string(), std::nullopt, nullptr};
    chat->with_live([&](auto& slot) { slot = live; });
  }
  auto table = std::make_shared<Ports>();
  T::mark_loop_started(*table);
  EXPECT_EQ(table->dial_first(port), std::nullopt);  // nothing scanned yet

  auto [code, answer] = list_now(table, nullptr);
  ASSERT_EQ(code, 0) << answer.dump();
  EXPECT_EQ(answer["rev"], table->snapshot().rev);
  const json::Value* row = nullptr;
  for (const auto& r : answer["ports"])
    if (r["port"] == port) row = &r;
  ASSERT_NE(row, nullptr) << answer.dump();
  EXPECT_EQ((*row)["session_id"], "chat-1");
  EXPECT_EQ((*row)["kind"], "agent");
  EXPECT_EQ((*row)["addrs"], json::Value::array({"127.0.0.1"}));
  EXPECT_EQ((*row)["reachable"], true);
  EXPECT_EQ((*row)["cwd"], "/");  // attributed by its ancestry, not by its folder
  EXPECT_NE((*row)["pid"], harness.pid());
  EXPECT_EQ((*row)["others"], json::Value::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : row->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "reachable", "addrs", "pid", "process", "command", "cwd",
                                            "session_id", "kind", "ignored", "since_ms", "others"}));
  EXPECT_EQ(table->dial_first(port), std::optional<IpAddr>(kLoopback4));
  EXPECT_GT(T::last_demand_ms(*table), 0u);
}

// A Claude Code chat's child is known by its pid too, so its listeners are told apart by ancestry.
TEST_F(PortsTest, ListenerUnderAClaudeChildIsListedAsTheChats) {
  auto chat = load("chat-2");
  FakeHarness harness(dir.path());
  ASSERT_GT(harness.pid(), 0);
  const std::uint16_t port = harness.port();
  ASSERT_NE(port, 0);
  {
    auto claude = std::make_shared<adapters::agents::claude::adapter::ClaudeHandle>();
    claude->pid = static_cast<std::uint32_t>(harness.pid());
    claude->stopped = true;  // the test's fake harness is ended by its own owner
    engine::LiveAdapter live{nullptr, claude, dir.path().string(), std::nullopt, nullptr};
    chat->with_live([&](auto& slot) { slot = live; });
  }
  auto table = std::make_shared<Ports>();
  T::mark_loop_started(*table);
  auto [code, answer] = list_now(table, nullptr);
  ASSERT_EQ(code, 0) << answer.dump();
  const json::Value* row = nullptr;
  for (const auto& r : answer["ports"])
    if (r["port"] == port) row = &r;
  ASSERT_NE(row, nullptr) << answer.dump();
  EXPECT_EQ((*row)["session_id"], "chat-2");
  EXPECT_EQ((*row)["kind"], "agent");
  EXPECT_EQ((*row)["cwd"], "/");  // by ancestry: the folder does not match
}

TEST_F(PortsTest, NewPortIsPublishedOnlyAfterItSettled) {
  auto table = quiet_table();
  T::set_last_scan(*table, std::nullopt);
  auto e = engine;
  auto scan_at = [&](rt::Clock::duration offset) {
    fake_now = fake_now.load() + offset;
    auto chats = e->chats().table().shared_from_this();
    run([chats, table]() -> awaitable<void> { co_await scan(chats, table); });
  };
  auto listed = [&](std::uint16_t port) {
    for (const auto& r : table->snapshot().ports)
      if (r.port == port) return true;
    return false;
  };
  scan_at(0s);  // the first scan: everything listening now is published at once
  FakeHarness harness(dir.path());
  const std::uint16_t port = harness.port();
  ASSERT_NE(port, 0);
  scan_at(1s);
  EXPECT_FALSE(listed(port));
  scan_at(2999ms);
  EXPECT_FALSE(listed(port));
  scan_at(1ms);
  EXPECT_TRUE(listed(port));
}

TEST_F(PortsTest, RefusalsComeFirstAndRecordNothing) {
  auto table = quiet_table();
  net::DISABLED = true;
  EXPECT_EQ(list_now(table, json::Value::parse(R"({"port":1})")),
            std::pair(std::int64_t{-32011}, json::Value("net is disabled on this gateway")));
  EXPECT_EQ(T::last_demand_ms(*table), 0u);
  net::DISABLED = false;
  struct Case {
    const char* params;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"port":1})", "invalid params: unknown field `port`, expected `since` or `wait_ms`"},
           {"[1,2,3]", "invalid params: invalid length 3, expected fewer elements in array"},
           {R"({"since":-1})", "invalid params: invalid value: integer `-1`, expected u64"},
       }) {
    EXPECT_EQ(list_now(table, json::Value::parse(c.params)), std::pair(std::int64_t{-32602}, json::Value(c.want)));
  }
}

TEST_F(PortsTest, LongPollAnswersAtOnceUnlessTheClientHoldsTheCurrentRevision) {
  Options opts;
  opts.max_wait = std::chrono::milliseconds(std::chrono::hours(1));  // a wait here would hang the test
  auto table = quiet_table(opts);
  const std::uint64_t rev = table->snapshot().rev;
  for (const json::Value& params :
       {json::Value(nullptr), json::Value({{"wait_ms", 60000}}), json::Value({{"since", rev}}),
        json::Value({{"since", rev}, {"wait_ms", 0}}), json::Value({{"since", rev + 1}, {"wait_ms", 60000}}),
        json::Value({{"since", nullptr}, {"wait_ms", 60000}}), json::Value::array({nullptr, 60000})}) {
    auto [code, answer] = list_now(table, params);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, json::Value({{"rev", rev}, {"ports", json::Value::array()}})) << params.dump();
  }
  EXPECT_EQ(T::scans(*table), 0u);  // fresh: never scanned
}

TEST_F(PortsTest, LongPollWaitsForAChange) {
  Options opts;
  opts.max_wait = std::chrono::milliseconds(std::chrono::hours(1));
  auto table = quiet_table(opts);
  const std::uint64_t rev = table->snapshot().rev;
  auto e = engine;
  auto poll = spawn(ex(), list(json::Value({{"since", rev}, {"wait_ms", 60000}}), e, table));
  run([table]() -> awaitable<void> {
    while (T::waiters(*table) != 1) co_await rt::sleep_for(1ms);
  });
  EXPECT_FALSE(poll.is_finished());
  T::commit_change(*table);
  auto out = run([&]() -> awaitable<rpc::Outcome> { co_return co_await poll.join(); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result()["rev"], rev + 1);
  EXPECT_EQ(out.result()["ports"].size(), 1u);
  EXPECT_EQ(T::waiters(*table), 0u);
}

TEST_F(PortsTest, LongPollIsCappedAndAnAbandonedOneStopsCounting) {
  Options opts;
  opts.max_wait = 100ms;
  auto table = quiet_table(opts);
  const std::uint64_t rev = table->snapshot().rev;
  const auto start = rt::Clock::now();
  auto [code, answer] = list_now(table, json::Value({{"since", rev}, {"wait_ms", 60000}}));
  EXPECT_GE(rt::Clock::now() - start, 100ms);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer["rev"], rev);  // timed out: the same table again
  EXPECT_EQ(T::waiters(*table), 0u);

  // A shorter wait than the cap is kept as asked.
  const auto again = rt::Clock::now();
  list_now(table, json::Value({{"since", rev}, {"wait_ms", 5}}));
  EXPECT_LT(rt::Clock::now() - again, 100ms);

  table = quiet_table([] {
    Options o;
    o.max_wait = std::chrono::milliseconds(std::chrono::hours(1));
    return o;
  }());
  auto e = engine;
  auto poll = spawn(ex(), list(json::Value({{"since", table->snapshot().rev}, {"wait_ms", 60000}}), e, table));
  run([table]() -> awaitable<void> {
    while (T::waiters(*table) != 1) co_await rt::sleep_for(1ms);
  });
  poll.abort();
  run([table]() -> awaitable<void> {
    while (T::waiters(*table) != 0) co_await rt::sleep_for(1ms);
  });
  EXPECT_EQ(T::waiters(*table), 0u);
}

TEST_F(PortsTest, TableOlderThanSixSecondsIsScannedFirst) {
  auto table = quiet_table();
  const auto now = fake_now.load();
  T::set_last_scan(*table, now - 6s);
  list_now(table, nullptr);
  EXPECT_EQ(T::scans(*table), 0u);  // exactly 6 s is still fresh

  T::set_last_scan(*table, now - 6001ms);
  list_now(table, nullptr);
  EXPECT_EQ(T::scans(*table), 1u);
  EXPECT_EQ(T::last_scan(*table), now);
}

TEST_F(PortsTest, FirstListStartsTheLoopOnce) {
  auto table = std::make_shared<Ports>();
  EXPECT_FALSE(T::loop_started(*table));
  list_now(table, nullptr);
  EXPECT_TRUE(T::loop_started(*table));
  EXPECT_GE(T::scans(*table), 1u);
}

TEST_F(PortsTest, TheTableAnswersPortListAndNothingElseOfTheArea) {
  rpc::RequestCtx ctx{rpc::testing::served_ptr(engine, nullptr), nullptr, "host"};
  auto call = [&](std::string method, json::Value params) {
    return run([ctx, method, params]() -> awaitable<rpc::Outcome> {
      auto op = rpc::handle(ctx, method, params);
      auto out = co_await std::move(op);
      co_return out;
    });
  };
  auto out = call("port.lists", nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().code, -32601);
  EXPECT_EQ(out.failure().message, "unknown method: port.lists");
  out = call("port.list", nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.result().contains("rev"));
  // The table's row refuses while net is disabled before it reads the params, then reads them as ListParams.
  net::DISABLED = true;
  out = call("port.list", "junk");
  EXPECT_EQ(out.failure(), (wire::RpcError{-32011, "net is disabled on this gateway"}));
  net::DISABLED = false;
  out = call("port.list", "junk");
  EXPECT_EQ(out.failure(),
            (wire::RpcError{-32602, "invalid params: invalid type: string \"junk\", expected struct ListParams"}));
}

}  // namespace
}  // namespace qz::ports
