#pragma once
// The log targets of the engine's services: one name per part, shared by the files that make it up.

#include <string_view>

namespace qz::engine::targets {

inline constexpr std::string_view kBoot = "qz::engine::boot";
inline constexpr std::string_view kEvents = "qz::engine::events";
inline constexpr std::string_view kFork = "qz::engine::fork";
inline constexpr std::string_view kLimits = "qz::engine::limits";
inline constexpr std::string_view kPower = "qz::engine::power";
inline constexpr std::string_view kReaper = "qz::engine::reaper";
inline constexpr std::string_view kResume = "qz::engine::resume";
inline constexpr std::string_view kRuntimes = "qz::engine::runtimes";
inline constexpr std::string_view kSessions = "qz::engine::sessions";
inline constexpr std::string_view kTurns = "qz::engine::turns";
inline constexpr std::string_view kWorkspaces = "qz::engine::workspaces";
inline constexpr std::string_view kWorktrees = "qz::engine::worktrees";

}  // namespace qz::engine::targets
