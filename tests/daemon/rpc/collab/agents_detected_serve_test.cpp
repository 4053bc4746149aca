// `collab.agents` through a real `qz serve` lists this machine's rows from its harness detection: the
// Claude Code, Codex and OpenCode CLIs the set-up installs, found where their installers put them, and a
// home without them.

#include <gtest/gtest.h>

#include "daemon/rpc/collab/collab_daemon.hpp"

namespace qz::rpc::collab::testing {
namespace {

const std::vector<std::pair<std::string, std::string>> kClis = {
    {"/opt/qz-deps/claude-code/node_modules/.bin/claude", ".local/bin/claude"},
    {"/opt/qz-deps/codex/node_modules/.bin/codex", ".local/bin/codex"},
    {"/opt/qz-deps/opencode/node_modules/.bin/opencode", ".opencode/bin/opencode"},
};

// The local row of `agent`, or null.
Value row_of(const Value& answer, const std::string& agent) {
  for (const auto& row : answer["agents"])
    if (row["agent_id"] == agent) return row;
  return nullptr;
}

TEST(AgentsDetectedServe, TheInstalledClisAreThisMachinesRowsAndAHomeWithoutThemListsThemNotInstalled) {
  for (const auto& [cli, at] : kClis)
    if (!std::filesystem::exists(cli)) GTEST_SKIP() << cli << " is not installed (scripts/setup.sh installs it)";
  qz::testing::TempDir homes;
  for (bool with_clis : {true, false}) {
    SCOPED_TRACE(with_clis ? "with the CLIs" : "without them");
    const auto home = homes.path() / (with_clis ? "with" : "without");
    std::filesystem::create_directories(home);
    if (with_clis)
      for (const auto& [cli, at] : kClis) {
        std::filesystem::create_directories((home / at).parent_path());
        std::filesystem::create_symlink(cli, home / at);
      }
    ReadingDaemon d("m-a", {});
    d.start({"HOME=" + home.string(), "ANTHROPIC_API_KEY=sk-test",
             "CLAUDE_CODE_OAUTH_TOKEN=", "CLAUDE_CONFIG_DIR=", "CODEX_API_KEY=", "CODEX_HOME=", "XDG_DATA_HOME=",
             // a harness program may take longer than 6 s to start on a busy machine
             "QZ_DETECT_LIMIT_MS=120000"});
    auto answer = d.call("collab.agents", Value::object());
    ASSERT_TRUE(answer.contains("agents")) << answer.dump();
    for (const char* agent : {"codex", "claude", "opencode", "github-copilot", "goose"}) {
      auto row = row_of(answer, agent);
      ASSERT_TRUE(row.is_object()) << agent << ": " << answer.dump();
      EXPECT_EQ(row["local"], true);
      EXPECT_EQ(row["machine"], "m-a");
    }
    for (const auto& row : answer["agents"]) EXPECT_NE(row["agent_id"], "claude-code-acp");  // not a listed agent

    const struct {
      const char* agent;
      bool authed;
      const char* reason_when_installed;
    } expected[] = {{"claude", true, nullptr}, {"codex", false, "not signed in"}, {"opencode", false, "not signed in"}};
    for (const auto& e : expected) {
      SCOPED_TRACE(e.agent);
      auto row = row_of(answer, e.agent);
      EXPECT_EQ(row["installed"], with_clis) << row.dump();
      EXPECT_EQ(row["collab"], true);
      if (with_clis) {
        EXPECT_EQ(row["authed"], e.authed);
        EXPECT_EQ(row["can_receive_work"], e.authed);
        if (e.reason_when_installed) EXPECT_EQ(row["unavailable_reason"], e.reason_when_installed);
        else EXPECT_TRUE(row["unavailable_reason"].is_null());
      } else {
        EXPECT_EQ(row["can_receive_work"], false);
        EXPECT_EQ(row["unavailable_reason"], "not installed");
      }
    }
    // Asked again within the minute: the same rows, from the kept list.
    EXPECT_EQ(d.call("collab.agents", Value{{"local_only", true}}), answer);
    d.stop();
  }
}

}  // namespace
}  // namespace qz::rpc::collab::testing
