#pragma once
// Claude Code reports its chat goal only as the text its goal command prints; this reads that text.

#include <optional>
#include <string_view>
#include <variant>

#include "protocol/session.hpp"

namespace qz::adapters::agents::claude::map {

struct GoalCleared {
  bool operator==(const GoalCleared&) const = default;
};
// None: the text is no goal report. Otherwise the goal was cleared, or is set to the `GoalInfo`.
using GoalReport = std::variant<GoalCleared, protocol::session::GoalInfo>;

std::optional<GoalReport> parse_goal_command_output(std::string_view text);

}  // namespace qz::adapters::agents::claude::map
