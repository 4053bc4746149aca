// Named accounts of a harness: the list clients see, the default, the changes and their refusals, and the
// environment a chat's harness gets on each account.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/temp_dir.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/harness_auth/accounts.hpp"
#include "daemon/harness_auth/paste.hpp"
#include "support/rt_fixture.hpp"

namespace qz::harness {
namespace {

using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

json::Value account_answer(const Answer& a) {
  if (auto* e = std::get_if<wire::RpcError>(&a)) return json::Value::object({{"code", e->code}, {"message", e->message}});
  return std::get<json::Value>(a);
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
  EXPECT_EQ(account_answer(accounts_set_default(dir.path(), "codex", "login")), account_refusal("`codex` runs on one account"));
  EXPECT_EQ(account_answer(accounts_add(dir.path(), "codex", "work", "openai_api_key", "sk")),
            account_refusal("`codex` runs on one account"));
}

TEST(HarnessAccounts, AddChooseAndRemoveNamedAccounts) {
  TempDir dir;
  auto listed = account_answer(accounts_list(dir.path(), "claude"));
  EXPECT_EQ(listed["methods"], json::Value::parse(R"(["claude_oauth_token","anthropic_api_key"])"));
  EXPECT_EQ(ids_of(listed), std::vector<std::string>{"login"});
  EXPECT_EQ(listed["default_account"], "login");

  // A held token makes "held" the default without any write of the store.
  ASSERT_FALSE(harness_auth::store_secret(dir.path(), "claude", "claude_oauth_token", "oat-held"));
  listed = account_answer(accounts_list(dir.path(), "claude-code-acp"));
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"login", "held"}));
  EXPECT_EQ(listed["default_account"], "held");
  EXPECT_FALSE(std::filesystem::exists(dir / "harness-env/claude.accounts.json"));

  listed = account_answer(accounts_add(dir.path(), "claude", "  Work  ", "anthropic_api_key", " sk-work "));
  ASSERT_EQ(listed["accounts"].size(), 3u);
  const std::string work = listed["accounts"][2]["id"].get<std::string>();
  EXPECT_EQ(work.size(), 10u);
  EXPECT_TRUE(work.starts_with("a-"));
  EXPECT_EQ(listed["accounts"][2], json::Value::parse(R"({"id":")" + work +
                                                       R"(","name":"Work","kind":"named","method":"anthropic_api_key"})"));
  EXPECT_EQ(read_file(dir / "harness-env/claude.accounts.json").find("sk-work") != std::string::npos, true);
  EXPECT_EQ(qz::testing::file_mode(dir / "harness-env/claude.accounts.json"), 0600u);
  // The secret never leaves in the list.
  EXPECT_EQ(listed.dump().find("sk-work"), std::string::npos);

  EXPECT_EQ(account_answer(accounts_set_default(dir.path(), "claude-code-acp", work))["default_account"], work);
  EXPECT_EQ(account_answer(accounts_list(dir.path(), "claude"))["default_account"], work);
  // Removing the default clears it: "held" again.
  listed = account_answer(accounts_remove(dir.path(), "claude", work));
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"login", "held"}));
  EXPECT_EQ(listed["default_account"], "held");
  // Removing "held" clears the held credential.
  listed = account_answer(accounts_remove(dir.path(), "claude", "held"));
  EXPECT_EQ(ids_of(listed), std::vector<std::string>{"login"});
  EXPECT_EQ(account_answer(accounts_remove(dir.path(), "claude", "login")), account_refusal("the agent's own sign-in can't be removed"));
}

TEST(HarnessAccounts, RefusalsAndAnUnreadableStore) {
  TempDir dir;
  struct Case {
    std::string name, method, secret, want;
  };
  const std::string long_name(41, 'x');
  const Case cases[] = {
      {"w", "device_auth", "s", "`device_auth` can't be an account of `claude` (expected one of: claude_oauth_token, anthropic_api_key)"},
      {long_name, "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"a\tb", "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"   ", "anthropic_api_key", "s", "an account name is 1–40 characters on one line"},
      {"w", "anthropic_api_key", "s k", "secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account_answer(accounts_add(dir.path(), "claude", c.name, c.method, c.secret)), account_refusal(c.want)) << c.name;
  // Forty characters of any script pass.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
  EXPECT_EQ(account_answer(accounts_add(dir.path(), "claude", forty, "anthropic_api_key", "sk"))["accounts"].size(), 2u);
  EXPECT_EQ(account_answer(accounts_set_default(dir.path(), "claude", "held")), account_refusal("no account `held` for `claude`"));
  EXPECT_EQ(account_answer(accounts_set_default(dir.path(), "claude", "a-00000000")), account_refusal("no account `a-00000000` for `claude`"));

  // A store that lost an account's secret blocks the list and every change, and is left as it was.
  const std::string broken = R"({"default":null,"accounts":[{"id":"a-1","name":"n","method":"anthropic_api_key"}]})";
  write_file(dir / "harness-env/claude.accounts.json", broken);
  auto failed = account_answer(accounts_list(dir.path(), "claude"));
  EXPECT_EQ(failed["code"], -32000);
  EXPECT_NE(failed["message"].get<std::string>().find("secret"), std::string::npos) << failed;
  EXPECT_EQ(account_answer(accounts_add(dir.path(), "claude", "w", "anthropic_api_key", "sk"))["code"], -32000);
  EXPECT_EQ(read_file(dir / "harness-env/claude.accounts.json"), broken);
}

TEST(HarnessAccounts, EachAccountGetsItsOwnEnvironment) {
  TempDir dir;
  ASSERT_FALSE(harness_auth::store_secret(dir.path(), "claude", "claude_oauth_token", "oat-held"));
  ASSERT_FALSE(harness_auth::store_secret(dir.path(), "claude", "anthropic_api_key", "sk-held"));
  auto listed = account_answer(accounts_add(dir.path(), "claude", "Work", "anthropic_api_key", "sk-work"));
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

}  // namespace
}  // namespace qz::harness
