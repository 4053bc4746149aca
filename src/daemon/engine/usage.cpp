// Usage accounting: a harness's usage report becomes a recorded sample, and the report clients see carries
// what the chat has spent over its whole life (across harness restarts), not the harness's own counter.

#include "adapters/harness.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/limits.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;

namespace limits {

// With continue_on false there is no resume time at all. A reset time still ahead wins and gets
// kAfterResetMs added; a missing one, or one at or before now_ms, falls through to the backoff.
std::optional<std::uint64_t> resume_at(std::uint64_t now_ms, std::optional<std::uint64_t> resets_at_ms,
                                       std::uint32_t attempts, bool continue_on) {
  if (!continue_on) return std::nullopt;
  // Saturated: a reset time at the end of the range must not wrap round to a resume time in the past.
  if (resets_at_ms && *resets_at_ms > now_ms)
    return *resets_at_ms > UINT64_MAX - kAfterResetMs ? UINT64_MAX : *resets_at_ms + kAfterResetMs;
  // The wait doubles with each attempt up to kMaxBackoffMs: attempts 0 shifts by nothing and 3
  // gives eight times kFirstBackoffMs. Holding the shift at 16 keeps a large attempt count from
  // shifting past the width of the integer, which is undefined.
  const std::uint64_t backoff = std::min(kFirstBackoffMs << std::min<std::uint32_t>(attempts, 16), kMaxBackoffMs);
  return now_ms + backoff;
}

// A report with neither a token total nor a cost gives no sample, so one that carries just window
// percentages is never recorded as spending.
std::optional<core::db::UsageTotals> totals(const ev::UsageInfo& u) {
  if (!u.total_tokens && !u.cost_usd) return std::nullopt;
  core::db::UsageTotals t;
  t.tokens = u.total_tokens.value_or(0);
  t.input = u.input_tokens.value_or(0);
  t.output = u.output_tokens.value_or(0);
  t.cache_read = u.cache_read_tokens.value_or(0);
  t.cache_write = u.cache_write_tokens.value_or(0);
  // An absent count and a reported zero both become 0 above; the bit kept here tells them apart,
  // and apply_spent reads it back through kind_mask.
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
  // All four kinds must be present, and an explicit false from the harness still overrules that.
  t.token_breakdown_complete = kinds == 15 && u.token_breakdown_complete != false;
  // Marks a cost-only report, whose tokens are 0 merely because no total came with it.
  t.tokens_reported = u.total_tokens.has_value();
  return t;
}

// Overwrites the token counts of the report with the totals and leaves its window percentages and
// reset times as the harness sent them.
void apply_spent(ev::UsageInfo& u, const core::db::UsageTotals& t) {
  u.total_tokens = t.tokens;
  const std::uint8_t kinds = t.kind_mask();
  auto put = [&](std::optional<std::uint64_t>& field, std::uint64_t count, std::uint8_t bit) {
    // A zero count stays visible as 0 if its kind was reported and is cleared otherwise, so the
    // harness's own figure never remains in the field.
    field = count != 0 || (kinds & bit) ? std::optional<std::uint64_t>(count) : std::nullopt;
  };
  put(u.input_tokens, t.input, core::db::kKindInput);
  put(u.output_tokens, t.output, core::db::kKindOutput);
  put(u.cache_read_tokens, t.cache_read, core::db::kKindCacheRead);
  put(u.cache_write_tokens, t.cache_write, core::db::kKindCacheWrite);
  u.token_breakdown_complete = t.token_breakdown_complete;
  u.reasoning_tokens = t.reasoning_tokens;
  u.token_costs = t.token_costs;
  // Totals without a cost leave the report's own cost and estimate flag in place.
  if (t.cost_usd) {
    u.cost_usd = t.cost_usd;
    u.cost_is_estimate = t.cost_is_estimate;
  }
}

}  // namespace limits

namespace {

bool has_window(const ev::UsageInfo& u) {
  return u.session_used_pct || u.session_resets_at_ms || u.weekly_used_pct || u.weekly_resets_at_ms ||
         u.monthly_used_pct || u.monthly_resets_at_ms;
}

// A moved reset time counts as a change even when the percentages are equal.
bool same_windows(const ev::UsageInfo& a, const ev::UsageInfo& b) {
  return a.session_used_pct == b.session_used_pct && a.session_resets_at_ms == b.session_resets_at_ms &&
         a.weekly_used_pct == b.weekly_used_pct && a.weekly_resets_at_ms == b.weekly_resets_at_ms &&
         a.monthly_used_pct == b.monthly_used_pct && a.monthly_resets_at_ms == b.monthly_resets_at_ms;
}

}  // namespace

rt::awaitable<Result<std::vector<protocol::usage::UsageRow>>> Engine::usage_summary(
    std::int64_t from_ms, std::int64_t to_ms, std::vector<protocol::usage::UsageGroup> group_by,
    std::int32_t utc_offset_min) {
  // The query may block, so it runs on the blocking pool with its own copy of the database handle.
  auto op = rt::spawn_blocking([database = db, from_ms, to_ms, group_by = std::move(group_by), utc_offset_min] {
    return database->usage_summary(from_ms, to_ms, group_by, utc_offset_min);
  });
  auto rows = co_await std::move(op);
  co_return rows;
}

void Engine::record_usage_report(const std::string& session_id, const SessionPtr& session, ev::UsageInfo& usage) {
  // Stores the report before apply_spent rewrites it below. The next call therefore compares raw
  // harness counters with raw harness counters, not with lifetime totals.
  std::optional<ev::UsageInfo> previous =
      session->with_usage([&](std::optional<ev::UsageInfo>& last, auto&) { return std::exchange(last, usage); });
  const auto meta = session->meta_copy();
  const std::string agent_id = adapters::harness::agent_id(meta.harness, meta.agent);

  if (has_window(usage) && (!previous || !same_windows(*previous, usage)))
    services_->note_account_limits(agent_id, meta.account, usage);

  const auto sample = limits::totals(usage);
  const auto previous_sample = previous ? limits::totals(*previous) : std::nullopt;
  // A repeat with equal figures is not recorded again. A previous report that gave no sample
  // compares as different, so the first real sample after it is.
  if (sample && (!previous || sample != previous_sample)) {
    std::optional<std::string_view> model;
    if (meta.model) model = *meta.model;
    const auto now = static_cast<std::int64_t>(wall_clock_ms ? wall_clock_ms() : core::now_ms());
    auto delta = db->record_usage(session_id, agent_id, meta.workspace_path, model, now, *sample);
    if (!delta.ok()) {
      auto error = delta.error().to_string();
      log::warn(targets::kEvents, "recording usage failed", {log::kv("session", session_id), log::kv("error", error)});
    } else if (*delta) {
      session->with_usage([&](auto&, std::optional<core::db::UsageTotals>& totals) {
        // The first delta starts the chat's totals from zero.
        if (!totals) totals = core::db::UsageTotals{};
        totals->add(**delta);
      });
    }
  }

  // Runs even if nothing was recorded, so a repeated report shows lifetime totals too. Until
  // totals exist, the harness's figures go out unchanged.
  session->with_usage([&](auto&, const std::optional<core::db::UsageTotals>& totals) {
    if (totals) limits::apply_spent(usage, *totals);
  });
}

}  // namespace qz::engine
