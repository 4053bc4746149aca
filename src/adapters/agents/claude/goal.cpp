#include "adapters/agents/claude/goal.hpp"

#include <cstdint>
#include <string>

#include "support/text.hpp"

namespace qz::adapters::agents::claude::map {

namespace {

using protocol::session::GoalInfo;

GoalInfo active(std::string_view objective) {
  GoalInfo goal;
  goal.objective = std::string(text::trim(objective));
  goal.status = "active";
  return goal;
}

// An unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// "<objective> (<count> ...)" with an optional "\nLast check: <reason>" below it.
GoalInfo parse_active(std::string_view rest) {
  std::optional<std::string> last_reason;
  std::string_view head = rest;
  constexpr std::string_view kLastCheck = "\nLast check: ";
  if (auto at = rest.find(kLastCheck); at != std::string_view::npos) {
    last_reason = std::string(text::trim(rest.substr(at + kLastCheck.size())));
    head = rest.substr(0, at);
  }
  head = text::trim_end(head);
  std::string_view objective = head;
  std::optional<std::uint32_t> iterations;
  if (head.ends_with(')')) {
    std::string_view inner = head.substr(0, head.size() - 1);
    if (auto open = inner.rfind(" ("); open != std::string_view::npos) {
      objective = inner.substr(0, open);
      std::string_view count = inner.substr(open + 2);
      if (count == "not yet evaluated") {
        iterations = 0;
      } else {
        auto words = text::split_white_space(count);
        if (!words.empty()) iterations = parse_u32(words.front());
      }
    }
  }
  GoalInfo goal = active(objective);
  goal.iterations = iterations;
  goal.last_reason = std::move(last_reason);
  return goal;
}

}  // namespace

std::optional<GoalReport> parse_goal_command_output(std::string_view text) {
  text = text::trim(text);
  constexpr std::string_view kSet = "Goal set: ";
  constexpr std::string_view kActive = "Goal active: ";
  if (text.starts_with(kSet)) {
    GoalInfo goal = active(text.substr(kSet.size()));
    goal.iterations = 0;
    return goal;
  }
  if (text.starts_with(kActive)) return parse_active(text.substr(kActive.size()));
  if (text.starts_with("Goal cleared") || text.starts_with("No goal set")) return GoalCleared{};
  return std::nullopt;
}

}  // namespace qz::adapters::agents::claude::map
