#pragma once
// Claude Code's usage, cost and rate-limit reports turned into the daemon's usage records: the token usage
// of a finished turn, the chat's usage snapshot and the rate limit that ended a turn. Pure functions; the
// snapshot they are given is the only thing they write.

#include <optional>
#include <string_view>

#include "protocol/events.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::claude::map {

using protocol::events::LimitWindow;
using protocol::events::TokenUsage;
using protocol::events::TurnErrorCode;
using protocol::events::UsageInfo;

// Prices in US dollars per million tokens.
struct ModelCost {
  double input;
  double output;
  double cache_read;
  double cache_write;
};
// The price of a model id: a listed id, or a listed id followed by "-" and an eight-digit date.
std::optional<ModelCost> model_costs(std::string_view model);

// The turn's token counts summed over `modelUsage`, named after the model that used the most tokens; none
// when `modelUsage` is not a non-empty object.
std::optional<TokenUsage> sum_model_usage(const json::Value& model_usage);

// Merges a result frame's `total_cost_usd` and `modelUsage` into the chat's snapshot. Per-kind costs are
// kept only when every model is priced and the prices reproduce the reported costs.
void merge_result_usage(UsageInfo& usage, const json::Value& result);

// Merges the session and weekly windows of a `rate_limit_info` value; absent readings keep the old values.
void merge_rate_limits(UsageInfo& usage, const json::Value& rate_limit_info);

// The rate limit of a `rate_limit_info` whose status is "rejected".
std::optional<TurnErrorCode> rejected_limit(const json::Value& rate_limit_info);

// The rate limit of a failed turn's text "... usage limit reached|<unix seconds>".
std::optional<TurnErrorCode> limit_from_result_text(std::string_view text);

std::optional<LimitWindow> limit_window(std::string_view rate_limit_type);

}  // namespace qz::adapters::agents::claude::map
