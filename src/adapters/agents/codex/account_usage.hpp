#pragma once
// A Codex account's rate-limit windows without a chat: a short-lived `codex app-server` asked
// `account/rateLimits/read` under one 8-second deadline, then killed with its group.

#include <chrono>
#include <string>

#include "adapters/setup/home.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::codex::usage {

inline constexpr std::chrono::seconds kProbeDeadline{8};

// The account's windows, or a sentence that says why there are none. Never fails otherwise.
rt::awaitable<setup::AccountUsage> account_usage(std::vector<std::pair<std::string, std::string>> env);
rt::awaitable<setup::AccountUsage> account_usage_with(std::string program,
                                                      std::vector<std::pair<std::string, std::string>> env,
                                                      std::chrono::milliseconds deadline);

}  // namespace qz::adapters::agents::codex::usage
