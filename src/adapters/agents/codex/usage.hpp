#pragma once
// A Codex chat's usage record: the thread's cumulative token counts, an estimated cost from a price table,
// the account's rate-limit windows and the app-server's own estimate for the thread. Every merge returns
// whether the record changed, so the caller emits `session_usage` only for real changes. Numbers the
// harness reports are added and multiplied with checked arithmetic: a sum that would overflow saturates and
// is logged.

#include <optional>
#include <string>

#include "protocol/events.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::map {

using protocol::events::UsageInfo;

// Token counts of `thread/tokenUsage/updated` params into `usage`.
bool merge_thread_token_usage(UsageInfo& usage, const json::Value& params);
// Prices the counts at /tokenUsage/total of `params` for `model` into `usage`.
bool merge_thread_cost_estimate(UsageInfo& usage, const json::Value& params, const std::optional<std::string>& model);
// The `usage` of `turn_completed`: the counts of /tokenUsage/last.
std::optional<protocol::events::TokenUsage> map_token_usage(const json::Value& params,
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
  std::optional<json::Value> last_total;
  bool resumed = false;
  bool cost_unknown = false;

  bool merge(UsageInfo& usage, const json::Value& params, const std::optional<std::string>& model);
};

}  // namespace qz::adapters::agents::codex::map
