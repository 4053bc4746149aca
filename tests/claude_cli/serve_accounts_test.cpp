// Claude Code's sign-in as a `qz serve` client manages it, against the real CLI and the stand-in model
// service: signed out, then a pasted key that a chat's turn runs on; two named accounts, a chat on each
// running with its own key and a chat naming none on the default; failover on a usage limit, reading each
// account's windows from a stand-in of the usage endpoint; and no secret on any command line.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
#include "common/proc_helpers.hpp"
#include "common/py_standin.hpp"
#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"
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
  std::vector<std::string> turn_keys(Peer& c, const ServeProcess& daemon, const std::string& account,
                                     const std::string& reply) {
    const std::string more = account.empty() ? "" : ",\"account\":" + wire::json_string(account);
    const std::size_t before = model.http().requests().size();
    model.push(qz::testing::ModelReply::text(reply));
    auto turn = server::testing::answered_turn(c, daemon, "claude", tmp / "proj", more);
    if (turn.notes.empty()) return {};
    EXPECT_NE(turn.shown.find(reply), std::string::npos) << turn.shown;
    std::vector<std::string> keys;
    auto requests = model.http().requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].path() == "/v1/messages" && requests[i].body.find("\"tools\"") != std::string::npos)
        keys.push_back(requests[i].header("x-api-key"));
    return keys;
  }

  // A named account of Claude Code signed in with `method`; its id ("" when the daemon refused). The answer
  // never holds the secret.
  static std::string add_account(Peer& c, const std::string& name, const std::string& method,
                                 const std::string& secret) {
    auto added = c.call("harness.accounts_add", R"({"harness":"claude","name":")" + name + R"(","method":")" + method +
                                                    R"(","secret":")" + secret + "\"}");
    EXPECT_TRUE(added.contains("result")) << added.dump();
    EXPECT_EQ(added.dump().find(secret), std::string::npos);
    for (const auto& a : added["result"]["accounts"])
      if (a["name"] == name) return a["id"].get<std::string>();
    return std::string();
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

  const std::string work = add_account(c, "Work", "anthropic_api_key", "sk-ant-work-11");
  const std::string home = add_account(c, "Home", "anthropic_api_key", "sk-ant-home-22");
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

// The usage endpoint's stand-in (standin/usage.py) over HTTPS with a test authority: each sign-in token
// answers its account's windows, and every request is read back with its bearer.
class UsageStandin {
 public:
  UsageStandin() {
    const auto authority = testing::make_test_authority(dir_.path());
    EXPECT_TRUE(authority.made);
    ca_ = authority.ca;
    const fs::path script = fs::path(QZ_SOURCE_DIR) / "tests/claude_cli/standin/usage.py";
    const fs::path port_file = dir_.path() / "port";
    standin_ = testing::start_py_standin(
        {script.native(), dir_.path().native(), port_file.native(), authority.cert.native(), authority.key.native()},
        port_file);
    origin_ = "https://127.0.0.1:" + std::to_string(standin_.port);
  }
  ~UsageStandin() { testing::stop_py_standin(standin_); }
  UsageStandin(const UsageStandin&) = delete;
  UsageStandin& operator=(const UsageStandin&) = delete;

  const std::string& origin() const { return origin_; }
  const fs::path& ca() const { return ca_; }
  void answer(const json::Value& by_token) { std::ofstream(dir_.path() / "answers.json") << by_token.dump(); }
  std::vector<json::Value> requests() const { return testing::read_json_lines(dir_.path() / "requests.jsonl"); }
  bool asked_with(const std::string& bearer) const {
    for (const auto& r : requests())
      if (r["bearer"] == bearer && r["accepted"] == true) return true;
    return false;
  }

 private:
  TempDir dir_;
  fs::path ca_;
  testing::PyStandin standin_;
  std::string origin_;
};

// Two signed-in accounts: a chat on the first stops on a usage limit, failover reads the other's windows
// and, by the machine's setting, moves the chat there and continues; the chat stops on the limit there too,
// and failover reads the first's windows, full now, so nothing is offered.
TEST_F(ServeClaudeAccounts, FailoverReadsEachAccountsUsageAndMovesTheChatToTheOneWithRoom) {
  UsageStandin usage;
  const std::string work_token = "sk-ant-oat-work-33";
  const std::string spare_token = "sk-ant-oat-spare-44";
  auto windows = [](int session, int weekly) {
    return R"({"five_hour":{"utilization":)" + std::to_string(session) +
           R"(,"resets_at":"2030-01-01T00:00:00Z"},"seven_day":{"utilization":)" + std::to_string(weekly) +
           R"(,"resets_at":"2030-01-01T00:00:00Z"}})";
  };
  usage.answer(json::Value::parse("{\"" + work_token + "\":" + windows(100, 40) + ",\"" + spare_token +
                                  "\":" + windows(10, 20) + "}"));
  env.push_back("QZ_CLAUDE_USAGE_ORIGIN=" + usage.origin());
  env.push_back("QZ_CLAUDE_USAGE_CA_FILE=" + usage.ca().native());
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(tmp / "data/qz.sock"));

  const std::string work = add_account(c, "Work", "claude_oauth_token", work_token);
  const std::string spare = add_account(c, "Spare", "claude_oauth_token", spare_token);
  ASSERT_FALSE(work.empty() || spare.empty());
  auto set = c.call("usage.set_settings", R"({"continue_at_reset":false,"switch_accounts_on_limit":true})");
  ASSERT_TRUE(set.contains("result")) << set.dump();

  auto chat =
      server::testing::watch_new_chat(c, daemon, "claude", tmp / "proj", ",\"account\":" + wire::json_string(work));
  ASSERT_FALSE(chat.id.empty());
  Peer& watcher = *chat.watcher;

  // The turn on Work and the "continue" on Spare both stop on the service's rate limit.
  model.push(qz::testing::ModelReply::error(429, "rate_limit_error"));
  model.push(qz::testing::ModelReply::error(429, "rate_limit_error"));
  ASSERT_FALSE(server::testing::prompt(c, chat, daemon).is_null());

  auto moved = watcher.notes_until([](const json::Value& n) {
    return n["method"] == "event" && event_kind(n["params"]["event"]) == "notice" &&
           n["params"]["event"]["payload"].dump().find("Now on Spare.") != std::string::npos;
  });
  std::string shown;
  for (const auto& n : moved) shown += n.dump() + "\n";
  ASSERT_NE(shown.find("Now on Spare."), std::string::npos) << shown << daemon.err();
  // What failover offered: Spare, with the windows its own token read.
  bool offered = false;
  for (const auto& n : moved) {
    // The attach's snapshot comes first and carries no event.
    if (n["method"] != "event") continue;
    const auto& e = n["params"]["event"];
    if (event_kind(e) != "session_limit" || !e["payload"]["wait"].is_object()) continue;
    for (const auto& a : e["payload"]["wait"].value("alternatives", json::Value::array()))
      if (a.value("account", std::string()) == spare && a.value("usage", json::Value()).is_object()) offered = true;
  }
  EXPECT_TRUE(offered) << shown;
  EXPECT_TRUE(usage.asked_with(spare_token));

  auto continued = until_turn_end(watcher);
  ASSERT_FALSE(continued.empty()) << daemon.err();
  EXPECT_EQ(event_kind(continued.back()["params"]["event"]), "turn_failed") << continued.back().dump();
  // The second stop's waits: the engine's own, then failover's, published once it has read Work's windows:
  // full, so Work is not offered and the chat stays on Spare.
  int limits = 0;
  auto waited = watcher.notes_until([&](const json::Value& n) {
    return n["method"] == "event" && event_kind(n["params"]["event"]) == "session_limit" && ++limits == 2;
  });
  ASSERT_EQ(limits, 2) << daemon.err();
  const auto& published = waited.back()["params"]["event"]["payload"]["wait"];
  ASSERT_TRUE(published.is_object()) << published.dump();
  EXPECT_FALSE(published.contains("alternatives")) << published.dump();
  EXPECT_TRUE(usage.asked_with(work_token));
  for (const auto& r : usage.requests()) EXPECT_EQ(r["accepted"], true) << r.dump();

  std::vector<std::string> bearers;
  for (const auto& r : model.http().requests())
    if (r.path().starts_with("/v1/messages") && r.body.find("\"tools\"") != std::string::npos)
      bearers.push_back(r.header("authorization"));
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_EQ(bearers[0], "Bearer " + work_token);
  EXPECT_EQ(bearers[1], "Bearer " + spare_token);

  auto got = c.call("session.get", chat.params() + "}");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["session"]["account"], spare) << got.dump();
  for (const auto& secret : {work_token, spare_token}) {
    EXPECT_EQ(testing::command_lines_holding(secret), std::vector<std::string>{}) << secret;
    EXPECT_EQ(daemon.err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace qz
