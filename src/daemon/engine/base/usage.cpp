/*
 * Converts a usage snapshot, whose counts may be absent, to a totals record with plain counts and
 * back, using a bit mask to keep a reported zero apart from a count not given.
 */
#include "daemon/engine/base/usage.hpp"

namespace qz::engine::limits {

namespace ev = protocol::events;

std::optional<core::db::UsageTotals> totals(const ev::UsageInfo& u) {
  // Presence decides, not value: a reported total or cost of 0 still yields a sample.
  if (!u.total_tokens && !u.cost_usd) return std::nullopt;
  core::db::UsageTotals t;
  t.tokens = u.total_tokens.value_or(0);
  t.input = u.input_tokens.value_or(0);
  t.output = u.output_tokens.value_or(0);
  t.cache_read = u.cache_read_tokens.value_or(0);
  t.cache_write = u.cache_write_tokens.value_or(0);
  std::uint8_t kinds = 0;
  if (u.input_tokens) kinds |= core::db::kKindInput;
  if (u.output_tokens) kinds |= core::db::kKindOutput;
  if (u.cache_read_tokens) kinds |= core::db::kKindCacheRead;
  if (u.cache_write_tokens) kinds |= core::db::kKindCacheWrite;
  t.reported_kinds = kinds;
  t.reasoning_tokens = u.reasoning_tokens;
  t.token_costs = u.token_costs;
  t.token_costs_epoch = u.token_costs_epoch;
  t.cost_is_estimate = u.cost_is_estimate.value_or(false);
  t.cost_usd = u.cost_usd;
  // An absent flag compares unequal to false, so only an explicit false overrides a full set of
  // kinds.
  t.token_breakdown_complete = kinds == 15 && u.token_breakdown_complete != false;
  t.tokens_reported = u.total_tokens.has_value();
  return t;
}

void apply_spent(ev::UsageInfo& u, const core::db::UsageTotals& t) {
  u.total_tokens = t.tokens;
  const std::uint8_t kinds = t.kind_mask();
  auto put = [&](std::optional<std::uint64_t>& field, std::uint64_t count, std::uint8_t bit) {
    // A zero count with its bit set is written as 0; with the bit clear the field is emptied,
    // dropping the snapshot's old value.
    field = count != 0 || (kinds & bit) ? std::optional<std::uint64_t>(count) : std::nullopt;
  };
  put(u.input_tokens, t.input, core::db::kKindInput);
  put(u.output_tokens, t.output, core::db::kKindOutput);
  put(u.cache_read_tokens, t.cache_read, core::db::kKindCacheRead);
  put(u.cache_write_tokens, t.cache_write, core::db::kKindCacheWrite);
  u.token_breakdown_complete = t.token_breakdown_complete;
  u.reasoning_tokens = t.reasoning_tokens;
  u.token_costs = t.token_costs;
  // Without a total cost, the snapshot keeps its own cost and estimate flag as a pair.
  if (t.cost_usd) {
    u.cost_usd = t.cost_usd;
    u.cost_is_estimate = t.cost_is_estimate;
  }
}

}  // namespace qz::engine::limits
