// This machine's agent rows from a harness detection's records, and the availability every row is given
// whatever the machine that sent it said.

#include <gtest/gtest.h>

#include "daemon/collab/directory/agents.hpp"
#include "daemon/harness/status/status.hpp"

namespace qz::collab {
namespace {

using protocol::collab::CollabAgent;

// Turns harness detection records into agent rows for this machine, and settles whether a row can
// receive work. The first test checks that rows keep the report's order and fields, with the
// machine's id and name added to each. The second starts from rows that already carry claims, as a
// row sent by another machine may, and checks that settling overwrites them from `installed` and
// `authed`.
TEST(AgentRows, ReadFromTheReportInItsOrder) {
  auto status = [](std::string id, std::string label, bool installed, std::string auth) {
    harness_status::HarnessStatus s;
    s.harness = std::move(id);
    s.label = std::move(label);
    s.installed = installed;
    s.auth = std::move(auth);
    return s;
  };
  // Only the exact text "yes" counts as signed in, so "Yes" does not. Records with an empty id or
  // label still produce a row, and the label is not filled in from the id.
  const std::vector<harness_status::HarnessStatus> report = {
      status("claude", "Claude Code", true, "yes"), status("codex", "Codex", true, "Yes"),
      status("opencode", "OpenCode", false, "yes"), status("mystery", "", false, "yes"),
      status("", "No id", false, "unknown"),
  };
  const auto rows = local_agent_rows(report, "m-1", "laptop");
  struct Expected {
    std::string agent_id, display_name;
    bool installed, authed, collab;
  };
  // `collab` doesn't depend on installation: opencode has it while not installed, mystery does
  // not.
  const std::vector<Expected> expected = {
      {"claude", "Claude Code", true, true, true}, {"codex", "Codex", true, false, true},
      {"opencode", "OpenCode", false, true, true}, {"mystery", "", false, true, false},
      {"", "No id", false, false, false},
  };
  // Must be an ASSERT, because the loop indexes `expected` by row number.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].agent_id, expected[i].agent_id);
    EXPECT_EQ(rows[i].display_name, expected[i].display_name);
    EXPECT_EQ(rows[i].installed, expected[i].installed);
    EXPECT_EQ(rows[i].authed, expected[i].authed);
    EXPECT_EQ(rows[i].collab, expected[i].collab);
    EXPECT_EQ(rows[i].machine, "m-1");
    EXPECT_EQ(rows[i].machine_name, "laptop");
    EXPECT_TRUE(rows[i].local);
  }
  EXPECT_TRUE(local_agent_rows({}, "m-1", "laptop").empty());
}

TEST(AgentRows, AvailabilityFollowsInstalledAndSignedInOnly) {
  struct Case {
    bool installed, authed, claimed_work;
    std::optional<std::string> claimed_reason;
    bool work;
    std::optional<std::string> reason;
  };
  // Claims are wrong on purpose: the stale reason must be cleared once work is possible. With both
  // flags false, "not installed" wins over "not signed in".
  const std::vector<Case> cases = {
      {true, true, false, "stale", true, std::nullopt},
      {true, false, true, std::nullopt, false, "not signed in"},
      {false, true, true, std::nullopt, false, "not installed"},
      {false, false, false, "whatever", false, "not installed"},
  };
  for (const auto& c : cases) {
    CollabAgent row;
    row.installed = c.installed;
    row.authed = c.authed;
    row.can_receive_work = c.claimed_work;
    row.unavailable_reason = c.claimed_reason;
    settle_availability(row);
    EXPECT_EQ(row.can_receive_work, c.work) << c.installed << c.authed;
    EXPECT_EQ(row.unavailable_reason, c.reason) << c.installed << c.authed;
  }
}

}  // namespace
}  // namespace qz::collab
