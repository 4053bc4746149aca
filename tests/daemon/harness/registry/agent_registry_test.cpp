// Agent ids as clients give them: the harness family and agent each one means, and the refusal of the rest.

#include <gtest/gtest.h>

#include "daemon/harness/registry/resolve.hpp"

namespace qz::agent_registry {
namespace {

using adapters::harness::ResolvedAgent;
using protocol::ids::Harness;

// Runs a table of agent ids through resolve and checks the family and agent each one yields, or
// the exact refusal. A native name resolves with no agent. The built-in goose gives the same
// result with or without the acp: prefix, and other text after the prefix is kept whole, arguments
// included, as in `node agent.mjs --x`.
TEST(AgentRegistry, ResolvesNativeFamiliesBuiltInAcpAgentsAndAcpCommands) {
  struct Case {
    std::string id;
    std::optional<ResolvedAgent> resolved;  // none: refused
  };
  const std::vector<Case> cases = {
      {"claude_code", ResolvedAgent{Harness::claude_code, std::nullopt}},
      {"claude", ResolvedAgent{Harness::claude_code, std::nullopt}},
      {"codex", ResolvedAgent{Harness::codex, std::nullopt}},
      {"opencode", ResolvedAgent{Harness::opencode, std::nullopt}},
      {"goose", ResolvedAgent{Harness::acp, std::string("goose")}},
      {"acp:goose", ResolvedAgent{Harness::acp, std::string("goose")}},
      {"acp:node agent.mjs --x", ResolvedAgent{Harness::acp, std::string("node agent.mjs --x")}},
      {"acp", std::nullopt},
      {"acp:", std::nullopt},
      {"", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.id);
    if (!c.resolved) {
      ASSERT_FALSE(r.ok()) << c.id;
      // The message quotes the id exactly as given, so `acp:` keeps its colon and the empty id
      // shows as an empty pair of backquotes.
      EXPECT_EQ(r.error().message(), "unknown agent `" + c.id + "`");
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_params);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
    EXPECT_EQ(r.value(), *c.resolved) << c.id;
  }
}

}  // namespace
}  // namespace qz::agent_registry
