#pragma once
// Usage limits: the wait a chat enters when its harness account runs out and when the daemon continues it
// by itself. The service's side (hooks, loops, settings) is declared in limits.hpp; these are the pure
// rules.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/db/usage.hpp"
#include "protocol/events.hpp"

namespace qz::engine::limits {

// Samples older than this are pruned at start-up.
inline constexpr std::uint64_t kRetentionMs = 7'776'000'000;  // 90 days
inline constexpr std::chrono::milliseconds kTick{15'000};
// A reset time is trusted this much late, so the continue lands after the reset.
inline constexpr std::uint64_t kAfterResetMs = 30'000;
inline constexpr std::uint64_t kFirstBackoffMs = 900'000;   // 15 min, doubled per earlier attempt
inline constexpr std::uint64_t kMaxBackoffMs = 21'600'000;  // 6 h

inline constexpr const char* kContinueAtReset = "limits.continue_at_reset";
inline constexpr const char* kSwitchAccountsOnLimit = "limits.switch_accounts_on_limit";

// What the engine remembers of a chat between an automatic "continue" and the event that settles it.
struct LimitCarry {
  std::uint32_t attempts = 0;
  bool echo_pending = false;  // the next completed user message is the "continue" itself
  bool operator==(const LimitCarry&) const = default;
};

struct UsageSettings {
  bool continue_at_reset = true;
  bool switch_accounts_on_limit = false;
};

// When the daemon sends "continue": none when continuation is off; 30 s after a reset still ahead;
// otherwise 15 min doubled per earlier attempt, at most 6 h, from now.
std::optional<std::uint64_t> resume_at(std::uint64_t now_ms, std::optional<std::uint64_t> resets_at_ms,
                                       std::uint32_t attempts, bool continue_on);

}  // namespace qz::engine::limits
