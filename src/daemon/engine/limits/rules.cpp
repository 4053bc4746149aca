#include "daemon/engine/limits/rules.hpp"

#include <algorithm>

namespace qz::engine::limits {

std::optional<std::uint64_t> resume_at(std::uint64_t now_ms, std::optional<std::uint64_t> resets_at_ms,
                                       std::uint32_t attempts, bool continue_on) {
  if (!continue_on) return std::nullopt;
  // Saturated: a reset time at the end of the range must not wrap round to a resume time in the past.
  if (resets_at_ms && *resets_at_ms > now_ms)
    return *resets_at_ms > UINT64_MAX - kAfterResetMs ? UINT64_MAX : *resets_at_ms + kAfterResetMs;
  const std::uint64_t backoff = std::min(kFirstBackoffMs << std::min<std::uint32_t>(attempts, 16), kMaxBackoffMs);
  return now_ms + backoff;
}

}  // namespace qz::engine::limits
