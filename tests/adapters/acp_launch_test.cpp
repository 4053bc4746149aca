// Starting an ACP agent that cannot start: the messages a user reads, and what the stderr tail keeps.

#include <gtest/gtest.h>

#include <cstdlib>

#include "adapters/agents/acp/adapter.hpp"
#include "adapters/agents/acp/launch.hpp"
#include "adapters/child.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::acp::adapter {
namespace {

TEST(AcpLaunch, AgentsThatCannotStartSayWhy) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  qz::testing::ScratchDir dir;
  // An empty PATH entry would find programs in the working folder; this one has none of the agents.
  ::setenv("ACP_AGENT_CMD", "goose acp", 1);
  struct Case {
    std::optional<std::string> cmd;
    std::string cwd;
    std::string error;
  };
  const std::string wd = dir.path();
  const std::vector<Case> cases = {
      {"", wd, "acp SessionSpec::agent_cmd is empty"},
      {"  \t ", wd, "acp SessionSpec::agent_cmd is empty"},
      {std::nullopt, wd,
       "`goose` is not installed on this host — install Goose from the harness setup (harness.install goose)"},
      {"goose  acp", wd, "`goose` not found on PATH"},
      {"\"my agent\" --x", wd, "`\"my` not found on PATH"},
      {"qz-no-such-agent", wd + "/gone",
       "can't start ACP agent `qz-no-such-agent`: workspace `" + wd + "/gone` does not exist"},
      {"/dev/null", wd, "spawning ACP agent `/dev/null`: spawn: Permission denied"},
  };
  for (const auto& c : cases) {
    SessionSpec s;
    s.session_id = "s-1";
    s.cwd = c.cwd;
    s.agent_cmd = c.cmd;
    AcpAdapter acp;
    auto h = rt::block_on(runtime, acp.start(s));
    ASSERT_FALSE(h.ok()) << c.cmd.value_or("(none)");
    EXPECT_EQ(h.error().to_string(), c.error);
  }
  ::unsetenv("ACP_AGENT_CMD");
}

TEST(AcpLaunch, StderrTailKeepsTheLastThreeMeaningfulLines) {
  std::deque<std::string> tail;
  for (std::string line : {"   ", "first", "    at Object.<anonymous> (x.js:1:1)", "second  ", "  third", "fourth"})
    keep_stderr_line(tail, line);
  EXPECT_EQ(tail, (std::deque<std::string>{"second", "third", "fourth"}));
  std::string long_line(1000, 'x');
  long_line.replace(0, 2, "é");  // a two-byte character counts once
  keep_stderr_line(tail, long_line);
  EXPECT_EQ(tail.back().size(), 301u);
}

}  // namespace
}  // namespace qz::adapters::agents::acp::adapter
