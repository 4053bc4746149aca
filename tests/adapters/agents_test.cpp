#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "adapters/agents/claude/agent_row.hpp"
#include "adapters/agents/def.hpp"
#include "adapters/harness.hpp"
#include "adapters/setup/setup.hpp"

namespace qz::adapters {
namespace {

using harness::ResolvedAgent;
using protocol::ids::Harness;

// Sets or unsets one environment variable for a test's scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What every row must satisfy, whatever the table holds (the rows and their order are in Lookups).
TEST(AgentTable, RowInvariants) {
  std::set<std::string_view> ids;
  std::set<Harness> natives;
  for (const HarnessDef* d : agents::table()) {
    SCOPED_TRACE(std::string(d->id));
    EXPECT_TRUE(ids.insert(d->id).second) << "duplicate id";
    EXPECT_FALSE(d->program.empty());
    EXPECT_FALSE(d->display_name.empty());
    if (const RegistryEntry* e = d->registry()) {
      // An ACP agent starts with its own program and says how it behaves.
      EXPECT_EQ(e->id, d->id);
      ASSERT_FALSE(e->launch.empty());
      EXPECT_EQ(e->launch.front(), d->program);
      EXPECT_FALSE(e->notes.empty());
    } else {
      ASSERT_TRUE(d->native());
      EXPECT_NE(*d->native(), Harness::acp);
      EXPECT_TRUE(natives.insert(*d->native()).second) << "two rows for one native family";
    }
    // Icons come in pairs; a pair that differs is drawn black on light and white on dark.
    EXPECT_EQ(d->icon_light.has_value(), d->icon_dark.has_value());
    if (d->icon_light && *d->icon_light != *d->icon_dark) {
      EXPECT_NE(d->icon_light->find("#000000"), std::string_view::npos);
      EXPECT_NE(d->icon_dark->find("#ffffff"), std::string_view::npos);
    }
    // A row that borrows credentials borrows them from another row, and shows that row's icons.
    if (d->credential_source) {
      const HarnessDef* source = agents::find(*d->credential_source);
      ASSERT_NE(source, nullptr);
      EXPECT_NE(source, d);
      EXPECT_EQ(d->icon_light, source->icon_light);
    }
  }
  // Every native family but ACP has its row.
  EXPECT_EQ(natives, (std::set<Harness>{Harness::codex, Harness::claude_code, Harness::opencode}));
}

TEST(AgentTable, Lookups) {
  for (const HarnessDef* d : agents::table()) {
    EXPECT_EQ(agents::find(d->id), d);
    EXPECT_EQ(setup::find(d->id), d);
    EXPECT_EQ(harness::setup_row(d->id), d);
  }
  for (const char* miss : {"Codex", " codex", "codex ", "claude_code", "acp", "", "kimi"})
    EXPECT_EQ(agents::find(miss), nullptr) << miss;
  EXPECT_EQ(harness::setup_row("claude_code"), &agents::claude::DEF);
  EXPECT_EQ(harness::setup_row("acp"), nullptr);
  EXPECT_EQ(
      setup::ids_joined(),
      "codex, claude, opencode, claude-code-acp, github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli");

  std::string reg;
  for (const RegistryEntry* e : agents::builtin_registry()) reg += std::string(e->id) + ",";
  EXPECT_EQ(reg, "claude-code-acp,github-copilot,cursor-agent,goose,qwen-code,auggie,kimi-cli,");
  EXPECT_EQ(harness::token_usage_agent_ids(), (std::vector<std::string>{"codex", "claude", "opencode"}));
}

TEST(AgentResolution, ResolveAgentTable) {
  struct Case {
    const char* text;
    std::optional<ResolvedAgent> want;
  };
  const Case cases[] = {
      {"acp:", std::nullopt},
      {"acp", std::nullopt},
      {"", std::nullopt},
      {"acp:goose --debug", ResolvedAgent{Harness::acp, "goose --debug"}},
      {"acp: x", ResolvedAgent{Harness::acp, " x"}},
      {"acp:codex", ResolvedAgent{Harness::acp, "codex"}},
      {"goose", ResolvedAgent{Harness::acp, "goose"}},
      {"claude-code-acp", ResolvedAgent{Harness::acp, "claude-code-acp"}},
      {"claude", ResolvedAgent{Harness::claude_code, std::nullopt}},
      {"claude_code", ResolvedAgent{Harness::claude_code, std::nullopt}},
      {"codex", ResolvedAgent{Harness::codex, std::nullopt}},
      {"opencode", ResolvedAgent{Harness::opencode, std::nullopt}},
      {"Goose", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::resolve_agent(c.text), c.want) << c.text;
}

TEST(AgentResolution, AgentIdRoundTrips) {
  struct Case {
    Harness h;
    std::optional<std::string> agent;
    const char* id;
  };
  const Case cases[] = {
      {Harness::codex, std::nullopt, "codex"},
      {Harness::opencode, "x", "opencode"},
      {Harness::claude_code, "goose", "claude"},
      {Harness::acp, "codex", "acp:codex"},
      {Harness::acp, "kimi-cli", "kimi-cli"},
      {Harness::acp, "/usr/bin/my-agent --acp", "acp:/usr/bin/my-agent --acp"},
      {Harness::acp, std::nullopt, "claude-code-acp"},
  };
  for (const auto& c : cases) {
    std::string id = harness::agent_id(c.h, c.agent);
    EXPECT_EQ(id, c.id);
    auto back = harness::resolve_agent(id);
    ASSERT_TRUE(back.has_value()) << id;
    EXPECT_EQ(back->harness, c.h);
    if (c.h == Harness::acp) {
      EXPECT_EQ(back->agent, c.agent.value_or("claude-code-acp"));
    } else {
      EXPECT_FALSE(back->agent.has_value());
    }
  }
  // An empty agent gives an id that does not resolve.
  EXPECT_EQ(harness::agent_id(Harness::acp, std::string()), "acp:");
  EXPECT_FALSE(harness::resolve_agent("acp:").has_value());
}

TEST(AgentResolution, SessionAgentReadsTheEnvironment) {
  EXPECT_FALSE(harness::session_agent(Harness::codex, "goose").has_value());
  EXPECT_EQ(harness::session_agent(Harness::acp, "goose"), "goose");
  {
    EnvGuard g("ACP_AGENT_CMD", nullptr);
    EXPECT_EQ(harness::session_agent(Harness::acp, std::nullopt), "claude-code-acp");
  }
  {
    EnvGuard g("ACP_AGENT_CMD", "");
    EXPECT_EQ(harness::session_agent(Harness::acp, std::nullopt), "");
  }
  {
    EnvGuard g("ACP_AGENT_CMD", "bad\xff");
    EXPECT_EQ(harness::session_agent(Harness::acp, std::nullopt), "claude-code-acp");
  }
  {
    EnvGuard g("ACP_AGENT_CMD", "my-agent --acp");
    EXPECT_EQ(harness::session_agent(Harness::acp, std::nullopt), "my-agent --acp");
  }
}

TEST(AgentResolution, ParseToolNamesAndPaths) {
  EXPECT_EQ(harness::parse("claude"), Harness::claude_code);
  EXPECT_EQ(harness::parse("acp"), Harness::acp);
  EXPECT_EQ(harness::parse("claude_code"), Harness::claude_code);
  EXPECT_FALSE(harness::parse("Claude").has_value());
  EXPECT_FALSE(harness::parse("CODEX").has_value());
  EXPECT_FALSE(harness::parse("goose").has_value());

  EXPECT_EQ(harness::collab_tool_name(Harness::codex, "quillory", "send"), "mcp__quillory__send");
  EXPECT_EQ(harness::collab_tool_name(Harness::claude_code, "quillory", "send"), "mcp__quillory__send");
  EXPECT_EQ(harness::collab_tool_name(Harness::opencode, "quillory", "send"), "quillory_send");
  EXPECT_EQ(harness::collab_tool_name(Harness::acp, "quillory", "send"), "the send tool on the quillory MCP server");

  EXPECT_TRUE(paths::one("").empty());
  EXPECT_TRUE(paths::one(" \t\xc2\xa0\xe3\x80\x80").empty());
  EXPECT_EQ(paths::one(" a.txt"), std::vector<std::string>{" a.txt"});
  EXPECT_EQ(paths::one("\xff"), std::vector<std::string>{"\xff"});
}

}  // namespace
}  // namespace qz::adapters
