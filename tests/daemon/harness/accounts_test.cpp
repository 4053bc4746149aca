// Named accounts of a harness: the list clients see, the default, the changes and their refusals, and the
// environment a chat's harness gets on each account.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/temp_dir.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/harness/usage.hpp"
#include "daemon/harness/auth/accounts.hpp"
#include "daemon/harness/auth/paste.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/json.hpp"
#include "support/rt/time.hpp"
#include "support/rt_fixture.hpp"

namespace qz::harness {
namespace {

namespace ev = protocol::events;

using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

// A call's answer as the client reads it: the list's JSON, or {"code", "message"}.
json::Value account_answer(const Result<AccountsList>& a) {
  if (!a.ok()) {
    auto e = wire::into_rpc_error(a.error());
    return json::Value::object({{"code", e.code}, {"message", e.message}});
  }
  return json::to_tree(*a);
}

json::Value account_refusal(const std::string& message) {
  return json::Value::object({{"code", -32602}, {"message", message}});
}

std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& a : list["accounts"]) out.push_back(a["id"].get<std::string>());
  return out;
}

TEST(HarnessAccounts, SingleAccountHarnessesListOnlyTheirLogin) {
  TempDir dir;
  // A store left for Codex is never read.
  write_file(dir / "harness-env/codex.accounts.json", "not json");
  EXPECT_EQ(account_answer(accounts_list(dir.path(), "codex")), json::Value::parse(R"({
    "harness":"codex","methods":[],"single_reason":"Codex signs in only from its own auth.json.",
    "accounts":[{"id":"login","name":"Your login","kind":"own_login","method":null}],
    "default_account":"login","logout_command":"codex logout"})"));
  EXPECT_EQ(account_answer(accounts_set_default({}, dir.path(), "codex", "login")),
            account_refusal("`codex` runs on one account"));
  EXPECT_EQ(account_answer(accounts_add({}, dir.path(), "codex", "work", "openai_api_key", "sk")),
            account_refusal("`codex` runs on one account"));
}

TEST(HarnessAccounts, AddChooseAndRemoveNamedAccounts) {
  TempDir dir;
  auto listed = account_answer(accounts_list(dir.path(), "claude"));
  EXPECT_EQ(listed["methods"], json::Value::parse(R"(["claude_oauth_token","anthropic_api_key"])"));
  EXPECT_EQ(ids_of(listed), std::vector<std::string>{"login"});
  EXPECT_EQ(listed["default_account"], "login");

  // A held token makes "held" the default without any write of the store.
  ASSERT_TRUE(harness_auth::store_secret(dir.path(), "claude", "claude_oauth_token", "oat-held"));
  listed = account_answer(accounts_list(dir.path(), "claude-code-acp"));
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"login", "held"}));
  EXPECT_EQ(listed["default_account"], "held");
  EXPECT_FALSE(std::filesystem::exists(dir / "harness-env/claude.accounts.json"));

  listed = account_answer(accounts_add({}, dir.path(), "claude", "  Work  ", "anthropic_api_key", " sk-work "));
  ASSERT_EQ(listed["accounts"].size(), 3u);
  const std::string work = listed["accounts"][2]["id"].get<std::string>();
  EXPECT_EQ(work.size(), 10u);
  EXPECT_TRUE(work.starts_with("a-"));
  EXPECT_EQ(
      listed["accounts"][2],
      json::Value::parse(R"({"id":")" + work + R"(","name":"Work","kind":"named","method":"anthropic_api_key"})"));
  EXPECT_EQ(read_file(dir / "harness-env/claude.accounts.json").find("sk-work") != std::string::npos, true);
  EXPECT_EQ(qz::testing::file_mode(dir / "harness-env/claude.accounts.json"), 0600u);
  // The secret never leaves in the list.
  EXPECT_EQ(listed.dump().find("sk-work"), std::string::npos);

  EXPECT_EQ(account_answer(accounts_set_default({}, dir.path(), "claude-code-acp", work))["default_account"], work);
  EXPECT_EQ(account_answer(accounts_list(dir.path(), "claude"))["default_account"], work);
  // Removing the default clears it: "held" again.
  listed = account_answer(accounts_remove({}, dir.path(), "claude", work));
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"login", "held"}));
  EXPECT_EQ(listed["default_account"], "held");
  // Removing "held" clears the held credential.
  listed = account_answer(accounts_remove({}, dir.path(), "claude", "held"));
  EXPECT_EQ(ids_of(listed), std::vector<std::string>{"login"});
  EXPECT_EQ(account_answer(accounts_remove({}, dir.path(), "claude", "login")),
            account_refusal("the agent's own sign-in can't be removed"));
}

TEST(HarnessAccounts, RefusalsAndAnUnreadableStore) {
  TempDir dir;
  struct Case {
    std::string name, method, secret, want;
  };
  const std::string long_name(41, 'x');
  const Case cases[] = {
      {"w", "device_auth", "s",
       "`device_auth` can't be an account of `claude` (expected one of: claude_oauth_token, anthropic_api_key)"},
      {long_name, "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"a\tb", "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"   ", "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"w", "anthropic_api_key", "s k",
       "secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account_answer(accounts_add({}, dir.path(), "claude", c.name, c.method, c.secret)),
              account_refusal(c.want))
        << c.name;
  // Forty characters of any script pass.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
  EXPECT_EQ(account_answer(accounts_add({}, dir.path(), "claude", forty, "anthropic_api_key", "sk"))["accounts"].size(),
            2u);
  EXPECT_EQ(account_answer(accounts_set_default({}, dir.path(), "claude", "held")),
            account_refusal("no account `held` for `claude`"));
  EXPECT_EQ(account_answer(accounts_set_default({}, dir.path(), "claude", "a-00000000")),
            account_refusal("no account `a-00000000` for `claude`"));

  // A store that lost an account's secret blocks the list and every change, and is left as it was.
  const std::string broken = R"({"default":null,"accounts":[{"id":"a-1","name":"n","method":"anthropic_api_key"}]})";
  write_file(dir / "harness-env/claude.accounts.json", broken);
  auto failed = account_answer(accounts_list(dir.path(), "claude"));
  EXPECT_EQ(failed["code"], -32000);
  EXPECT_NE(failed["message"].get<std::string>().find("secret"), std::string::npos) << failed;
  EXPECT_EQ(account_answer(accounts_add({}, dir.path(), "claude", "w", "anthropic_api_key", "sk"))["code"], -32000);
  EXPECT_EQ(read_file(dir / "harness-env/claude.accounts.json"), broken);
}

TEST(HarnessAccounts, EachAccountGetsItsOwnEnvironment) {
  TempDir dir;
  ASSERT_TRUE(harness_auth::store_secret(dir.path(), "claude", "claude_oauth_token", "oat-held"));
  ASSERT_TRUE(harness_auth::store_secret(dir.path(), "claude", "anthropic_api_key", "sk-held"));
  auto listed = account_answer(accounts_add({}, dir.path(), "claude", "Work", "anthropic_api_key", "sk-work"));
  const std::string work = listed["accounts"][2]["id"].get<std::string>();
  ManagedAccounts port(dir.path());
  using Env = engine::EnvPairs;
  const Env both{{"CLAUDE_CODE_OAUTH_TOKEN", "oat-held"}, {"ANTHROPIC_API_KEY", "sk-held"}};
  EXPECT_EQ(port.account_env("claude", std::nullopt), both);
  EXPECT_EQ(port.account_env("claude", std::string("held")), both);
  EXPECT_EQ(port.account_env("claude", std::string("login")), Env{});
  EXPECT_EQ(port.account_env("claude-code-acp", work), (Env{{"ANTHROPIC_API_KEY", "sk-work"}}));
  EXPECT_EQ(port.account_env("acp:my-agent", std::nullopt), Env{});
  // A removed account runs on the default, with a warning.
  {
    rt::testing::LogCapture::get().clear();
    EXPECT_EQ(port.account_env("claude", std::string("a-gone0000")), both);
    EXPECT_EQ(rt::testing::LogCapture::get().count({"a chat's account no longer exists; spawning on the default"}), 1u);
  }
  // A chat that names no account runs on the default, whichever it is at its start.
  account_answer(accounts_set_default({}, dir.path(), "claude", work));
  EXPECT_EQ(port.account_env("claude", std::nullopt), (Env{{"ANTHROPIC_API_KEY", "sk-work"}}));
  account_answer(accounts_set_default({}, dir.path(), "claude", "login"));
  EXPECT_EQ(port.account_env("claude-code-acp", std::nullopt), Env{});
  account_answer(accounts_set_default({}, dir.path(), "claude", "held"));
  EXPECT_EQ(port.account_env("claude", std::nullopt), both);
  EXPECT_EQ(port.held_method("claude"), "claude_oauth_token");
  auto stored = port.read_accounts("claude-code-acp");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "Work");
  // The engine's listing and resolution build on these.
  auto entries = port.accounts_list("claude");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 3u);
  EXPECT_EQ(port.resolve_account("claude", work).value(), std::optional<std::string>(work));
}

// The usage cache over real credential files, with a stand-in fetcher and clock.
class UsageCacheTest : public rt::testing::RtTest {
 protected:
  using Outcome = adapters::setup::AccountUsage;

  harness_usage::Cache make_cache(std::chrono::milliseconds limit = std::chrono::milliseconds(6000)) {
    harness_usage::Options o;
    o.now_ms = [this] { return now_->load(); };
    o.fetch_limit = limit;
    o.fetcher_of = [this](const adapters::HarnessDef& row) -> harness_usage::Fetch {
      if (row.usage == nullptr) return {};
      return [this](harness_usage::EnvPairs env) -> rt::awaitable<Outcome> {
        seen_env_ = env;
        ++*fetches_;
        if (hang_) co_await rt::sleep_for(std::chrono::hours(1));
        Outcome next = script_.empty() ? Outcome(ev::UsageInfo{}) : script_.front();
        if (!script_.empty()) script_.erase(script_.begin());
        co_return next;
      };
    };
    return harness_usage::Cache(std::move(o));
  }

  protocol::session::HarnessUsage ask(harness_usage::Cache& c, std::string harness,
                                      std::optional<std::string> account = std::nullopt) {
    auto r = run([&]() { return c.usage(port_, harness, account); });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : protocol::session::HarnessUsage{};
  }

  static ev::UsageInfo windows(double session, double weekly) {
    ev::UsageInfo u;
    u.session_used_pct = session;
    u.session_resets_at_ms = 1000;
    u.weekly_used_pct = weekly;
    u.weekly_resets_at_ms = 2000;
    return u;
  }

  TempDir dir_;
  ManagedAccounts port_{dir_.path()};
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(10'000'000);
  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
  std::vector<Outcome> script_;
  harness_usage::EnvPairs seen_env_;
  bool hang_ = false;
};

TEST_F(UsageCacheTest, HarnessesWithoutWindowsAndUnknownNames) {
  auto c = make_cache();
  auto goose = ask(c, "goose", std::string("whatever"));
  EXPECT_EQ(json::to_text(goose), R"({"usage":null,"checked_at_ms":10000000,)"
                                  R"("detail":"Goose doesn't publish account rate-limit windows to the gateway."})");
  auto unknown = run([&]() { return c.usage(port_, "nope", std::nullopt); });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::invalid_params);
  EXPECT_EQ(unknown.error().message(),
            "unknown harness `nope` (expected one of: codex, claude, opencode, claude-code-acp, github-copilot, "
            "cursor-agent, goose, qwen-code, auggie, kimi-cli)");
  auto refused = run([&]() { return c.usage(port_, "claude", std::string("nobody")); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_params);
  EXPECT_EQ(*fetches_, 0);
}

TEST_F(UsageCacheTest, FreshUsageIsServedOnceFetchedAndFetchedAgainWhenStale) {
  auto c = make_cache();
  script_ = {windows(10, 20), windows(30, 40)};
  auto first = ask(c, "claude_code");  // the family name reaches Claude Code's row
  EXPECT_EQ(first.usage, windows(10, 20));
  EXPECT_EQ(first.checked_at_ms, 10'000'000u);
  EXPECT_FALSE(first.detail);
  *now_ += 119'999;
  EXPECT_EQ(ask(c, "claude"), first);
  EXPECT_EQ(*fetches_, 1);
  *now_ += 1;
  auto second = ask(c, "claude");
  EXPECT_EQ(second.usage, windows(30, 40));
  EXPECT_EQ(second.checked_at_ms, 10'120'000u);
  EXPECT_EQ(*fetches_, 2);
}

TEST_F(UsageCacheTest, FailuresBackOffAndRateLimitsBackOffLonger) {
  struct Case {
    std::string error;
    std::vector<std::uint64_t> waits;
  };
  const std::vector<Case> cases{
      {"the usage endpoint answered HTTP 429", {300'000, 600'000, 1'200'000, 1'800'000, 1'800'000}},
      {"the usage endpoint answered HTTP 500", {30'000, 30'000}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    auto c = make_cache();
    script_ = {windows(5, 6)};
    auto good = ask(c, "claude");
    *fetches_ = 0;
    for (std::size_t i = 0; i < k.waits.size(); ++i) {
      *now_ += harness_usage::kFreshMs;
      script_ = {Outcome(k.error)};
      auto failed = ask(c, "claude");
      EXPECT_EQ(failed.usage, good.usage);  // the last good usage stays
      EXPECT_EQ(failed.checked_at_ms, good.checked_at_ms);
      EXPECT_EQ(failed.detail, k.error);
      EXPECT_EQ(c.entry("claude", std::string("login"))->retry_at_ms - now_->load(), k.waits[i]);
      // Nothing is fetched before the wait is over.
      *now_ += k.waits[i] - 1;
      EXPECT_EQ(ask(c, "claude").detail, k.error);
      EXPECT_EQ(*fetches_, static_cast<int>(i + 1));
      *now_ += 1 - harness_usage::kFreshMs;
    }
  }
}

TEST_F(UsageCacheTest, AFetchThatNeverAnswersEndsAtTheLimit) {
  auto c = make_cache(std::chrono::milliseconds(50));
  hang_ = true;
  auto r = ask(c, "codex");
  EXPECT_FALSE(r.usage);
  EXPECT_EQ(r.checked_at_ms, now_->load());
  EXPECT_EQ(r.detail, "The account didn't answer within 50ms.");
}

TEST_F(UsageCacheTest, NewCredentialsNeverShowTheOldNumbers) {
  ASSERT_TRUE(harness_auth::store_secret(dir_.path(), "claude", "anthropic_api_key", "sk-ant-first"));
  auto c = make_cache();
  script_ = {windows(90, 90), windows(1, 2)};
  EXPECT_EQ(ask(c, "claude").usage, windows(90, 90));
  ASSERT_TRUE(harness_auth::store_secret(dir_.path(), "claude", "anthropic_api_key", "sk-ant-second"));
  auto after = ask(c, "claude");
  EXPECT_EQ(after.usage, windows(1, 2));
  EXPECT_EQ(*fetches_, 2);
  // The fetcher got the account's environment, the new key in it.
  bool has_key = false;
  for (const auto& [k, v] : seen_env_) has_key |= v == "sk-ant-second";
  EXPECT_TRUE(has_key);
}

TEST_F(UsageCacheTest, ForgettingAHarnessLeavesItsSiblingRow) {
  auto c = make_cache();
  ask(c, "claude");
  ask(c, "claude-code-acp");
  // Both run on their default account, the agent's own sign-in.
  ASSERT_TRUE(c.entry("claude", std::string("login")));
  c.forget("claude");
  EXPECT_FALSE(c.entry("claude", std::string("login")));
  EXPECT_TRUE(c.entry("claude-code-acp", std::string("login")));
  c.forget("nope");
  EXPECT_TRUE(c.entry("claude-code-acp", std::string("login")));
}

TEST_F(UsageCacheTest, LiveWindowsUpdateOnlyTheWindowsReported) {
  auto c = make_cache();
  script_ = {windows(10, 20)};
  ask(c, "claude");
  *now_ += 5;
  ev::UsageInfo weekly;
  weekly.weekly_used_pct = 75;
  weekly.weekly_resets_at_ms = 9000;
  c.record_live_windows(port_, "claude", std::nullopt, weekly);
  auto served = ask(c, "claude");
  EXPECT_EQ(served.usage->session_used_pct, 10);
  EXPECT_EQ(served.usage->session_resets_at_ms, 1000u);
  EXPECT_EQ(served.usage->weekly_used_pct, 75);
  EXPECT_EQ(served.usage->weekly_resets_at_ms, 9000u);
  EXPECT_EQ(served.checked_at_ms, now_->load());
  EXPECT_EQ(*fetches_, 1);
  // A harness without a fetcher keeps nothing.
  c.record_live_windows(port_, "goose", std::nullopt, weekly);
  EXPECT_FALSE(c.entry("goose", std::nullopt));
}

// A chat on the default account, named or not, and a request naming it or not, share one entry.
TEST_F(UsageCacheTest, TheDefaultAccountIsOneEntryWhetherNamedOrNot) {
  ASSERT_TRUE(harness_auth::store_secret(dir_.path(), "claude", "claude_oauth_token", "oat-held"));
  ASSERT_EQ(port_.default_account("claude").value(), std::optional<std::string>("held"));
  auto c = make_cache();
  c.record_live_windows(port_, "claude", std::string("held"), windows(10, 20));
  EXPECT_EQ(ask(c, "claude").usage, windows(10, 20));
  c.record_live_windows(port_, "claude", std::nullopt, windows(30, 40));
  EXPECT_EQ(ask(c, "claude", std::string("held")).usage, windows(30, 40));
  EXPECT_EQ(ask(c, "claude").usage, windows(30, 40));
  EXPECT_EQ(*fetches_, 0);
  EXPECT_TRUE(c.entry("claude", std::string("held")));
  EXPECT_FALSE(c.entry("claude", std::nullopt));
  // Another account is another entry.
  script_ = {windows(1, 2)};
  EXPECT_EQ(ask(c, "claude", std::string("login")).usage, windows(1, 2));
  EXPECT_EQ(*fetches_, 1);
}

TEST(UsageFingerprint, ChangesWithAnyNameOrValueAndTheirBoundaries) {
  using harness_usage::fingerprint;
  const harness_usage::EnvPairs a{{"K", "v"}};
  EXPECT_EQ(fingerprint(a), fingerprint(harness_usage::EnvPairs{{"K", "v"}}));
  EXPECT_NE(fingerprint(a), fingerprint(harness_usage::EnvPairs{{"K", "w"}}));
  EXPECT_NE(fingerprint(harness_usage::EnvPairs{{"ab", "c"}}), fingerprint(harness_usage::EnvPairs{{"a", "bc"}}));
  EXPECT_NE(fingerprint({}), fingerprint(a));
}

}  // namespace
}  // namespace qz::harness
