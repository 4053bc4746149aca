#pragma once
// A Codex chat's usage record: the thread's cumulative token counts, an estimated cost from a price table,
// the account's rate-limit windows and the app-server's own estimate for the thread. Every merge returns
// whether the record changed, so the caller emits `session_usage` only for real changes. Numbers the
// harness reports are added and multiplied with checked arithmetic: a sum that would overflow saturates and
// is logged.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/events.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::map {

using protocol::events::UsageInfo;

// One block of counts of a token-usage report (`total` or `last`), each member a count or none.
struct TokenCounts {
  std::optional<std::uint64_t> total, input, cached_input, cache_write_input, output, reasoning_output;
  bool operator==(const TokenCounts&) const = default;
};

// What `thread/tokenUsage/updated` reports, as the usage mappings read it: from its params' tree, or straight
// from a line of the usual layout.
struct TokenUsageReport {
  bool has_usage = false;           // the params hold `tokenUsage`
  bool has_total = false;           // ... an object holding `total`
  TokenCounts total;                // all none unless `total` is an object
  std::optional<TokenCounts> last;  // when `last` is an object
  std::optional<std::uint64_t> context_window;
  bool operator==(const TokenUsageReport&) const = default;
};
TokenUsageReport read_token_usage(const json::Value& params);

// A report's token counts into `usage`.
bool merge_thread_token_usage(UsageInfo& usage, const TokenUsageReport& report);
// The `usage` of `turn_completed`: the report's `last` counts.
std::optional<protocol::events::TokenUsage> map_token_usage(const TokenUsageReport& report,
                                                            const std::optional<std::string>& model);
// The session and weekly windows of a rate-limit snapshot; none when it has neither.
std::optional<UsageInfo> map_rate_limits(const json::Value& v);
// The result of `account/usage/read` into `usage`.
bool merge_account_usage(UsageInfo& usage, const json::Value& result);

// The chat's running cost estimate: prices the growth of the thread's totals since the last report.
struct CostTracker {
  CostTracker();  // a fresh random epoch

  UsageInfo estimate;
  std::string epoch;
  std::optional<TokenCounts> last_total;
  bool resumed = false;
  bool cost_unknown = false;

  bool merge(UsageInfo& usage, const TokenUsageReport& report, const std::optional<std::string>& model);
};

}  // namespace qz::adapters::agents::codex::map
