// Claude Code's sign-in as a `qz serve` client manages it, against the real CLI and the stand-in model
// service: signed out, then a pasted key that a chat's turn runs on; two named accounts, a chat on each
// running with its own key and a chat naming none on the default; and no secret on any command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/harness_signin.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "sys/fs.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using namespace serve_testing;

class ServeClaudeAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home/.local/bin", "cfg", "proj", "data"}) fs::create_directories(tmp / d);
    // Where Claude Code's own installer puts it: detection finds it there whatever the login shell's PATH.
    fs::create_symlink(QZ_CLAUDE_CLI, tmp / "home/.local/bin/claude");
    const char* path = std::getenv("PATH");
    env = {"PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(),
           "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
           "ANTHROPIC_BASE_URL=" + model.base_url(),
           "CLAUDE_CODE_MAX_RETRIES=0",
           "QZ_IDLE_REAP_SECS=0"};
  }

  // A chat on the project folder (on `account` when given) answers one turn; the keys the model service
  // saw on that turn's agent requests.
  std::vector<std::string> turn_keys(Peer& c, const ServeProcess& daemon, const std::string& account, const std::string& reply) {
    std::string more = account.empty() ? "" : ",\"account\":" + wire::json_string(account);
    auto made = c.call("session.create", "{\"agent_id\":\"claude\",\"workspace_path\":" +
                                             wire::json_string((tmp / "proj").string()) + more + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    if (!made.contains("result")) return {};
    const std::string chat = "{\"session_id\":" + wire::json_string(made["result"]["session"]["id"].get<std::string>());
    Peer watcher(connect_unix(tmp / "data/qz.sock"));
    EXPECT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w"})").contains("result"));
    const std::size_t before = model.http().requests().size();
    model.push(qz::testing::ModelReply::text(reply));
    auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"hi"}]})");
    EXPECT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    auto live = until_turn_end(watcher);
    std::string shown;
    for (const auto& n : live) shown += n.dump() + "\n";
    EXPECT_FALSE(live.empty()) << daemon.err();
    if (live.empty()) return {};
    EXPECT_EQ(kind(live.back()["params"]["event"]), "turn_completed") << shown << daemon.err();
    EXPECT_NE(shown.find(reply), std::string::npos) << shown;
    std::vector<std::string> keys;
    auto requests = model.http().requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].path() == "/v1/messages" && requests[i].body.find("\"tools\"") != std::string::npos)
        keys.push_back(requests[i].header("x-api-key"));
    return keys;
  }

  // Signed out: no key or token of the test's own environment reaches the daemon.
  testing::ScopedEnv no_key{"ANTHROPIC_API_KEY", nullptr};
  testing::ScopedEnv no_token{"CLAUDE_CODE_OAUTH_TOKEN", nullptr};
  TempDir tmp;
  qz::testing::AnthropicStub model;
  std::vector<std::string> env;
};

TEST_F(ServeClaudeAccounts, APastedKeyIsWhatAChatRunsOnAndNeverOnACommandLine) {
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(tmp / "data/qz.sock"));

  auto before = server::testing::harness_status_of(c, "claude");
  ASSERT_TRUE(before.is_object()) << daemon.err();
  EXPECT_EQ(before["installed"], true) << before.dump();
  EXPECT_NE(before["auth"], "yes") << before.dump();

  const std::string secret = "sk-ant-pasted-7f3a";
  server::testing::paste_key(c, "claude", "anthropic_api_key", secret);
  EXPECT_EQ(server::testing::harness_status_of(c, "claude")["auth"], "yes");

  auto keys = turn_keys(c, daemon, "", "on the pasted key");
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_EQ(k, secret);
  // The chat's CLI is still running: the key reached it through its environment only.
  EXPECT_EQ(testing::command_lines_holding(secret), std::vector<std::string>{});
  EXPECT_EQ(daemon.err().find(secret), std::string::npos);

  // Cleared: signed out again.
  auto cleared = c.call("harness.auth_clear", R"({"harness":"claude"})");
  ASSERT_TRUE(cleared.contains("result")) << cleared.dump();
  EXPECT_NE(cleared["result"]["status"]["auth"], "yes") << cleared.dump();
}

TEST_F(ServeClaudeAccounts, EachChatRunsOnItsAccountAndAChatNamingNoneOnTheDefault) {
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(tmp / "data/qz.sock"));

  auto add = [&](const std::string& name, const std::string& secret) {
    auto added = c.call("harness.accounts_add", R"({"harness":"claude","name":")" + name +
                                                    R"(","method":"anthropic_api_key","secret":")" + secret + "\"}");
    EXPECT_TRUE(added.contains("result")) << added.dump();
    EXPECT_EQ(added.dump().find(secret), std::string::npos);
    for (const auto& a : added["result"]["accounts"])
      if (a["name"] == name) return a["id"].get<std::string>();
    return std::string();
  };
  const std::string work = add("Work", "sk-ant-work-11");
  const std::string home = add("Home", "sk-ant-home-22");
  ASSERT_FALSE(work.empty() || home.empty());
  auto chosen = c.call("harness.accounts_set_default", R"({"harness":"claude","account":")" + home + "\"}");
  ASSERT_EQ(chosen["result"]["default_account"], home) << chosen.dump();

  auto on_work = turn_keys(c, daemon, work, "on work");
  ASSERT_FALSE(on_work.empty());
  for (const auto& k : on_work) EXPECT_EQ(k, "sk-ant-work-11");
  auto on_home = turn_keys(c, daemon, home, "on home");
  ASSERT_FALSE(on_home.empty());
  for (const auto& k : on_home) EXPECT_EQ(k, "sk-ant-home-22");
  auto on_default = turn_keys(c, daemon, "", "on the default");
  ASSERT_FALSE(on_default.empty());
  for (const auto& k : on_default) EXPECT_EQ(k, "sk-ant-home-22");

  for (const char* secret : {"sk-ant-work-11", "sk-ant-home-22"}) {
    EXPECT_EQ(testing::command_lines_holding(secret), std::vector<std::string>{}) << secret;
    EXPECT_EQ(daemon.err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace qz
