// Switching a chat's account (saved, announced, its idle harness stopped; refused while it is busy) and the
// failover that offers the other accounts of a usage-limited chat and, by the machine's setting, moves it.

#include <map>

#include "core/db/sqlite.hpp"
#include "core/db/settings.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/wire/rpc_error.hpp"

namespace qz::engine::testing {
namespace {

using protocol::ids::Harness;
using protocol::ids::SessionState;
using protocol::usage::LimitAlternative;
using protocol::usage::LimitWait;
using rt::testing::LogCapture;

struct AccountServices : AccountsPort {
  std::vector<StoredAccount> stored = {{"work", "Work", "claude_oauth_token"},
                                       {"key", "Console key", "anthropic_api_key"},
                                       {"home", "Home", "claude_oauth_token"}};
  std::optional<std::string> held;
  std::map<std::string, Result<AccountUsage>> usage;
  std::mutex m;
  std::vector<std::string> usage_asked;

  std::optional<std::string> held_method(std::string_view) override { return held; }
  Result<std::vector<StoredAccount>> read_accounts(std::string_view) override { return stored; }
  rt::awaitable<Result<AccountUsage>> account_usage(std::string, std::string id) override {
    {
      std::lock_guard g(m);
      usage_asked.push_back(id);
    }
    auto it = usage.find(id);
    if (it == usage.end()) co_return Error("no usage");
    co_return it->second;
  }
};

AccountUsage figures(std::optional<double> session, std::optional<double> weekly) {
  ev::UsageInfo u;
  u.session_used_pct = session;
  u.weekly_used_pct = weekly;
  return AccountUsage{u, std::nullopt};
}

class AccountsTest : public EngineTest {
 protected:
  AccountsTest() {
    svc = std::make_shared<AccountServices>();
    ports.accounts = svc;
    db = *core::db::Db::open(dir.path() / "accounts.sqlite3");
    continued = std::make_shared<std::vector<std::string>>();
    auto seen = continued;
    Engine::Options options;
    options.limit_prompt = [seen](std::string id, adapters::ContentBlocks) -> rt::awaitable<Result<void>> {
      seen->push_back(id);
      co_return ok();
    };
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports), std::move(options));
  }

  Result<void> switch_to(const std::string& id, const std::string& account, bool cont = false) {
    auto e = engine;
    return run([e, id, account, cont]() -> rt::awaitable<Result<void>> {
      auto op = e->limits().switch_account(id, account, cont);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  void failover(const std::string& id) {
    auto e = engine;
    run([e, id]() -> rt::awaitable<void> {
      auto op = e->limits().failover(id);
      co_await std::move(op);
    });
  }
  std::vector<std::string> notices(const SessionPtr& s) {
    std::vector<std::string> out;
    for (const auto& e : logged(s))
      if (auto* n = std::get_if<ev::Notice>(&e.payload)) out.push_back(n->message);
    return out;
  }
  void set(const SessionPtr& s, const std::function<void(protocol::session::SessionMeta&)>& f) { s->update_meta(f); }

  std::shared_ptr<AccountServices> svc;
  std::shared_ptr<std::vector<std::string>> continued;
};

TEST_F(AccountsTest, AnIdleLiveChatIsStoppedSavedAndToldOnceAndContinuedWhenAsked) {
  auto s = load("s-1");
  go_live("s-1", s, "expect_eof\n");
  ASSERT_TRUE(switch_to("s-1", "work", true).ok());
  EXPECT_FALSE(s->live_copy());
  EXPECT_EQ(s->meta_copy().account, "work");
  EXPECT_EQ((*core::db::SessionStore(db).get_session("s-1"))->account, "work");
  EXPECT_EQ(notices(s), std::vector<std::string>{"Now on Work."});
  EXPECT_EQ(*continued, std::vector<std::string>{"s-1"});
  wait_pump();

  // The account it already uses: nothing stopped, saved or told, but still continued.
  ASSERT_TRUE(switch_to("s-1", "work", true).ok());
  EXPECT_EQ(notices(s).size(), 1u);
  EXPECT_EQ(continued->size(), 2u);

  // Not live: switched whatever its state; "login" is the harness's own sign-in.
  set(s, [](auto& m) {
    m.state = SessionState::running;
    m.pending_approvals = 2;
  });
  ASSERT_TRUE(switch_to("s-1", "login").ok());
  EXPECT_EQ(notices(s).back(), "Now on Your login.");
}

TEST_F(AccountsTest, ABusyLiveChatAndUnknownOrSingleAccountHarnessesAreRefusedUntouched) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");
  for (auto busy : std::vector<std::function<void(protocol::session::SessionMeta&)>>{
           [](auto& m) { m.state = SessionState::running; }, [](auto& m) { m.state = SessionState::requires_action; },
           [](auto& m) { m.pending_approvals = 1; }}) {
    set(s, [](auto& m) {
      m.state = SessionState::idle;
      m.pending_approvals = 0;
    });
    set(s, busy);
    auto r = switch_to("s-1", "work");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(wire::into_rpc_error(r.error()),
              (wire::RpcError{-32602, "the chat is busy; switch accounts once its turn ends"}));
    EXPECT_TRUE(s->live_copy());
    EXPECT_EQ(s->meta_copy().account, std::nullopt);
  }

  struct Case {
    Harness harness;
    std::optional<std::string> agent;
    std::string account;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Harness::claude_code, std::nullopt, "nobody", "no account `nobody` for `claude`"},
      {Harness::acp, "my-agent --stdio", "work", "this chat's agent runs on one account"},
      {Harness::acp, "codex", "work", "this chat's agent runs on one account"},
      {Harness::acp, std::nullopt, "work", "this chat's agent runs on one account"},
      {Harness::codex, std::nullopt, "login", "this chat's agent runs on one account"},
      {Harness::codex, std::nullopt, "work", "`codex` runs on one account; there is no `work`"},
      {Harness::opencode, std::nullopt, "work", "`opencode` runs on one account; there is no `work`"},
  };
  auto t = load("s-2");
  for (const auto& c : cases) {
    set(t, [&](auto& m) {
      m.harness = c.harness;
      m.agent = c.agent;
    });
    auto r = switch_to("s-2", c.account);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(wire::into_rpc_error(r.error()), (wire::RpcError{-32602, c.text}));
  }
  EXPECT_EQ(wire::into_rpc_error(switch_to("s-9", "work").error()), (wire::RpcError{-32001, "unknown session s-9"}));
  EXPECT_TRUE(notices(t).empty());
}

TEST_F(AccountsTest, AFailedSaveKeepsTheOldAccountInMemoryAndTheHarnessLive) {
  auto s = load("s-1");
  set(s, [](auto& m) { m.account = "home"; });
  ASSERT_TRUE(core::db::SessionStore(db).set_session_account("s-1", std::string_view("home")).ok());
  auto live = go_live("s-1", s, "hang\n");
  auto c = core::db::sql::Connection::open((dir.path() / "accounts.sqlite3").native());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c->prepare("CREATE TRIGGER refuse BEFORE UPDATE OF account ON session BEGIN SELECT RAISE(ABORT, 'refused'); END")
          ->run()
          .ok());
  auto r = switch_to("s-1", "work", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::other);
  EXPECT_TRUE(r.error().message().starts_with("saving the chat's account: ")) << r.error().message();
  EXPECT_EQ(s->meta_copy().account, "home");
  EXPECT_EQ((*core::db::SessionStore(db).get_session("s-1"))->account, "home");
  auto still = s->live_copy();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->handle, live.handle);
  EXPECT_TRUE(notices(s).empty());
  EXPECT_TRUE(continued->empty());
}

TEST_F(AccountsTest, FailoverPublishesTheAccountsThatCanTakeTheChatAndSwitchesByTheSetting) {
  auto s = load("s-1");
  LimitWait wait;
  wait.resets_at_ms = 5;
  wait.attempts = 0;
  set(s, [&](auto& m) {
    m.account = "login";
    m.limit_wait = wait;
  });
  svc->held = "anthropic_api_key";
  svc->usage.insert_or_assign("work", figures(100, 10));   // session window full: dropped
  svc->usage.insert_or_assign("home", figures(40, 99.9));  // kept, with figures
  // "held" and "key" publish nothing: API-key accounts stay without figures; "login" is the chat's own.
  ASSERT_TRUE(core::db::SettingStore(db).set_setting(limits::kSwitchAccountsOnLimit, "true").ok());
  failover("s-1");
  auto published = s->meta_copy();
  EXPECT_EQ(published.account, "home");
  EXPECT_EQ(notices(s), std::vector<std::string>{"Now on Home."});
  EXPECT_EQ(*continued, std::vector<std::string>{"s-1"});
  std::vector<LimitAlternative> alternatives;
  for (const auto& e : logged(s))
    if (auto* l = std::get_if<ev::SessionLimit>(&e.payload); l && l->wait) alternatives = l->wait->alternatives;
  ASSERT_EQ(alternatives.size(), 3u);
  EXPECT_EQ(alternatives[0].account, "home");
  EXPECT_TRUE(alternatives[0].usage);
  EXPECT_EQ(alternatives[1].account, "held");
  EXPECT_EQ(alternatives[2].account, "key");
  EXPECT_FALSE(alternatives[2].usage);
}

TEST_F(AccountsTest, FailoverWithoutASwitch) {
  auto s = load("s-1");
  LimitWait wait;
  wait.attempts = 1;  // a repeated hit: offered, never switched
  set(s, [&](auto& m) {
    m.account = "work";
    m.limit_wait = wait;
  });
  svc->usage.insert_or_assign("home", figures(std::nullopt, 100));  // weekly full
  svc->usage.insert_or_assign("key", Error("timed out"));           // judged by its method: kept
  ASSERT_TRUE(core::db::SettingStore(db).set_setting(limits::kSwitchAccountsOnLimit, "true").ok());
  failover("s-1");
  auto m = s->meta_copy();
  EXPECT_EQ(m.account, "work");
  ASSERT_TRUE(m.limit_wait);
  ASSERT_EQ(m.limit_wait->alternatives.size(), 1u);
  EXPECT_EQ(m.limit_wait->alternatives[0], (LimitAlternative{"key", "Console key", std::nullopt}));
  EXPECT_TRUE(continued->empty());

  // No recorded account, or no wait: nothing at all.
  auto quiet = load("s-2");
  svc->usage_asked.clear();
  failover("s-2");
  set(quiet, [&](auto& m2) { m2.account = "work"; });
  failover("s-2");
  EXPECT_TRUE(svc->usage_asked.empty());
  EXPECT_TRUE(logged(quiet).empty());

  // Every other account exhausted: the wait is published without alternatives.
  svc->stored = {{"work", "Work", "claude_oauth_token"}};
  svc->usage.insert_or_assign("login", figures(100, std::nullopt));
  auto t = load("s-3");
  set(t, [&](auto& m3) {
    m3.account = "work";
    m3.limit_wait = LimitWait{};
  });
  failover("s-3");
  ASSERT_TRUE(t->meta_copy().limit_wait);
  EXPECT_TRUE(t->meta_copy().limit_wait->alternatives.empty());
  EXPECT_EQ(kinds(t), std::vector<std::string>{"session_limit"});
}

}  // namespace
}  // namespace qz::engine::testing
