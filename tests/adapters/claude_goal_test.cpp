/*
 * Feeds goal command output to the parser and compares the whole result, which is a goal with its
 * objective, check count and last reason, a cleared goal, or nothing for text it does not
 * recognise.
 */
#include "adapters/agents/claude/goal.hpp"

#include <gtest/gtest.h>

namespace map = qz::adapters::agents::claude::map;
using qz::protocol::session::GoalInfo;

namespace {

// An absent iteration count means that none could be read, which differs from 0, used for a goal
// just set or not yet evaluated.
GoalInfo goal(std::string objective, std::optional<std::uint32_t> iterations,
              std::optional<std::string> last_reason = std::nullopt) {
  GoalInfo g;
  g.objective = std::move(objective);
  g.status = "active";
  g.iterations = iterations;
  g.last_reason = std::move(last_reason);
  return g;
}

}  // namespace

TEST(ClaudeGoal, ParsesGoalReports) {
  struct Case {
    const char* text;
    std::optional<map::GoalReport> report;
  };
  // Only the last parenthesised group is split off the objective: "fix (all) tests (+12
  // iterations)" keeps "(all)" and yields 12. The count must fit 32 bits, so 4294967295 is read
  // and 4294967296 leaves it absent, but the group is removed either way.
  const std::vector<Case> cases{
      {"  Goal set: ship the parser   \n", goal("ship the parser", 0)},
      {"Goal active: fix tests (3 checks)\nLast check: two still fail ", goal("fix tests", 3, "two still fail")},
      {"Goal active: fix tests (not yet evaluated)", goal("fix tests", 0)},
      {"Goal active: fix (all) tests (+12 iterations)", goal("fix (all) tests", 12)},
      {"Goal active: fix tests (many checks)", goal("fix tests", std::nullopt)},
      {"Goal active: fix tests (4294967296 checks)", goal("fix tests", std::nullopt)},
      {"Goal active: fix tests (4294967295)", goal("fix tests", 4294967295u)},
      {"Goal active: fix tests ( )", goal("fix tests", std::nullopt)},
      {"Goal active: fix tests", goal("fix tests", std::nullopt)},
      {"Goal active: fix tests)", goal("fix tests)", std::nullopt)},
      // The whole text is trimmed first, so a bare "Last check:" at the end is part of the objective.
      {"Goal active: fix tests (2)\nLast check: \n", goal("fix tests (2)\nLast check:", std::nullopt)},
      {"Goal active: a (1)\nLast check: x\nLast check: y", goal("a", 1, "x\nLast check: y")},
      {"Goal cleared.", map::GoalCleared{}},
      {"Goal cleared", map::GoalCleared{}},
      {"No goal set for this session", map::GoalCleared{}},
      {"goal cleared", std::nullopt},
      {"no goal set", std::nullopt},
      {"Goal set:x", std::nullopt},
      {"", std::nullopt},
  };
  // Printing the input identifies the failing row, since the loop goes on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(map::parse_goal_command_output(c.text), c.report) << c.text;
}
