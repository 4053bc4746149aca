// The agent listings and the harness screen's methods over the method table with a real engine: agents and
// ACP agents, a paste that the real detection script then reports as held, refusals that never repeat a
// secret, clearing, and the sign-in job methods.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/temp_dir.hpp"
#include "daemon/rpc/rpc_fixture.hpp"

namespace qz::rpc {
namespace {

using qz::testing::read_file;

class HarnessRpcTest : public testing::RpcTest {
 protected:
  HarnessRpcTest() {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  ~HarnessRpcTest() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  json::Value result(const std::string& method, const std::string& params = "") {
    auto r = call(method, params);
    EXPECT_FALSE(r.error) << method << ": " << (r.error ? r.error->message : "");
    return r.result.value_or(json::Value());
  }

  qz::testing::TempDir home;
  std::optional<std::string> saved_home_;
};

TEST_F(HarnessRpcTest, AgentListsNameIconsAndTheDefault) {
  auto listed = result("agents.list");
  EXPECT_EQ(listed["default_agent_id"], "codex");
  std::vector<std::string> ids;
  for (const auto& a : listed["agents"]) ids.push_back(a["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "opencode", "github-copilot", "cursor-agent", "goose",
                                           "qwen-code", "auggie", "kimi-cli"}));
  const auto& cursor = listed["agents"][4];
  EXPECT_EQ(cursor["display_name"], "Cursor CLI");
  EXPECT_EQ(cursor["description"], "Cursor's coding agent CLI, served over ACP.");
  EXPECT_TRUE(cursor["icon_light"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  EXPECT_TRUE(cursor["icon_dark"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(listed["agents"][0]["description"], "");

  auto acp = result("acp.agents", R"({"anything":1})");
  ASSERT_EQ(acp["agents"].size(), 7u);
  EXPECT_EQ(acp["agents"][0]["id"], "claude-code-acp");
  EXPECT_EQ(acp["agents"][0]["launch_command"], "claude-agent-acp");
  EXPECT_EQ(acp["agents"][2]["display_name"], "Cursor");
}

TEST_F(HarnessRpcTest, APastedKeyIsHeldReportedAndCleared) {
  auto pasted = result("harness.auth_set", R"({"harness":"goose","method":"anthropic_api_key","secret":" sk-ant-9 "})");
  const auto& status = pasted["status"];
  EXPECT_EQ(status["harness"], "goose");
  EXPECT_EQ(status["auth"], "yes");
  EXPECT_EQ(status["detail"],
            "credential held by the gateway (ANTHROPIC_API_KEY, GOOSE_PROVIDER, GOOSE_MODEL) — injected into "
            "gateway-spawned sessions");
  EXPECT_EQ(read_file(engine->data_dir() / "harness-env" / "goose.env"),
            "ANTHROPIC_API_KEY=sk-ant-9\nGOOSE_PROVIDER=anthropic\nGOOSE_MODEL=claude-sonnet-4-5\n");

  // The full list sees it too, fresh or not; then clearing takes it away.
  auto listed = result("harness.status", R"({"fresh":"yes"})");
  bool seen = false;
  for (const auto& h : listed["harnesses"])
    if (h["harness"] == "goose") seen = h["auth"] == "yes";
  EXPECT_TRUE(seen);
  auto cleared = result("harness.auth_clear", R"({"harness":"goose"})");
  EXPECT_NE(cleared["status"]["auth"], "yes");
  EXPECT_FALSE(std::filesystem::exists(engine->data_dir() / "harness-env" / "goose.env"));

  // Claude Code over ACP shares Claude Code's store, and says so.
  auto shared =
      result("harness.auth_set", R"({"harness":"claude-code-acp","method":"claude_oauth_token","secret":"oat-1"})");
  EXPECT_EQ(shared["status"]["detail"],
            "credential held by the gateway (CLAUDE_CODE_OAUTH_TOKEN, shared with Claude Code) — injected into "
            "gateway-spawned sessions");
  EXPECT_TRUE(std::filesystem::exists(engine->data_dir() / "harness-env" / "claude.env"));
}

TEST_F(HarnessRpcTest, RefusedPastesAnswerWithoutTheSecret) {
  const std::string secret(1 << 20, 'Q');
  auto big =
      call("harness.auth_set", R"({"harness":"claude","method":"anthropic_api_key","secret":")" + secret + "\"}");
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->message, "secret is too large (1048576 bytes; max 8192)");
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {R"({"harness":"claude","method":"anthropic_api_key","secret":"sk\"q"})",
       "-32602 secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)"},
      {R"({"harness":"nope","method":"x","secret":"sk"})",
       "-32602 unknown harness `nope` (expected one of: codex, claude, opencode, claude-code-acp, github-copilot, "
       "cursor-agent, goose, qwen-code, auggie, kimi-cli)"},
      {R"({"harness":"claude","secret":"sk-hidden"})", "-32602 invalid params: missing field `method`"},
  };
  for (const auto& c : cases) {
    auto r = call("harness.auth_set", c.params);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(std::to_string(r.error->code) + " " + r.error->message, c.want);
    EXPECT_EQ(r.error->message.find("sk-hidden"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(engine->data_dir() / "harness-env"));
  EXPECT_EQ(line("harness.auth_clear", R"({"harness":"nope"})"),
            error_line(-32602, "unknown harness `nope` (expected one of: codex, claude, opencode, claude-code-acp, "
                               "github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli)"));
}

TEST_F(HarnessRpcTest, SignInMethodsAnswerTheirJobsOrRefuse) {
  EXPECT_EQ(
      line("harness.auth_login", R"({"harness":"claude"})"),
      error_line(-32602,
                 "harness `claude` has no login method (its auth methods are paste-only — use harness.auth_set)"));
  EXPECT_EQ(line("harness.auth_logout", R"({"harness":"goose"})"),
            error_line(-32602, "`goose` has no non-interactive sign-out"));
  EXPECT_EQ(line("harness.auth_login", "{}"), error_line(-32602, "invalid params: missing field `harness`"));
  auto listed = result("harness.auth_login_status", "[1,2]");
  EXPECT_TRUE(listed["jobs"].is_array());
}

TEST_F(HarnessRpcTest, UsageAnswersItsRecordOrTheRefusal) {
  auto goose = result("harness.usage", R"({"harness":"goose","account":"anyone"})");
  ASSERT_TRUE(goose.is_object());
  EXPECT_TRUE(goose["usage"].is_null());
  EXPECT_TRUE(goose["checked_at_ms"].is_number());
  EXPECT_EQ(goose["detail"], "Goose doesn't publish account rate-limit windows to the gateway.");
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {R"({"harness":"nope"})",
       "-32602 unknown harness `nope` (expected one of: codex, claude, opencode, claude-code-acp, github-copilot, "
       "cursor-agent, goose, qwen-code, auggie, kimi-cli)"},
      {R"({"harness":"claude","account":"nobody"})", "-32602 no account `nobody` for `claude`"},
      {R"({})", "-32602 invalid params: missing field `harness`"},
  };
  for (const auto& c : cases) {
    auto r = call("harness.usage", c.params);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(std::to_string(r.error->code) + " " + r.error->message, c.want);
  }
}

TEST_F(HarnessRpcTest, InstallAndModelRequestsAnswerTheirRefusals) {
  const std::string ids =
      "codex, claude, opencode, claude-code-acp, github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli";
  qz::testing::write_file(home / "file.txt", "x");
  struct Case {
    std::string method, params, want;
  };
  const Case cases[] = {
      {"harness.install", R"({"harness":"nope"})", "-32602 unknown harness `nope` (expected one of: " + ids + ")"},
      {"harness.uninstall", R"({"harness":"nope"})", "-32602 unknown harness `nope` (expected one of: " + ids + ")"},
      {"harness.install", R"({"harness":"codex","x":1})",
       "-32602 invalid params: unknown field `x`, expected `harness`"},
      {"harness.uninstall", R"({})", "-32602 invalid params: missing field `harness`"},
      {"harness.models", R"({"harness":"nope"})", "-32602 unknown agent `nope`"},
      {"harness.models", R"({"harness":"codex","workspace_path":"~/file.txt"})",
       "-32602 workspace_path `" + (home / "file.txt").native() + "` is not a directory"},
      {"harness.models", R"({"harness":"codex","fresh":"yes"})", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    if (c.want.empty()) {
      ASSERT_TRUE(r.error) << c.params;
      EXPECT_EQ(r.error->code, -32602) << r.error->message;
      continue;
    }
    ASSERT_TRUE(r.error) << c.method << " " << c.params;
    EXPECT_EQ(std::to_string(r.error->code) + " " + r.error->message, c.want);
  }
  // The job lists read no params.
  EXPECT_TRUE(result("harness.install_status", R"({"anything":1})")["jobs"].is_array());
  EXPECT_TRUE(result("harness.uninstall_status", "[1]")["jobs"].is_array());
}

}  // namespace
}  // namespace qz::rpc
