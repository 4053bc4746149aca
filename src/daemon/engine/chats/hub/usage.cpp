// Usage accounting: a harness's usage report becomes a recorded sample, and the report clients see carries
// what the chat has spent over its whole life (across harness restarts), not the harness's own counter.

#include "adapters/harness.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/base/usage.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;

namespace {

// Turns each report into an addition to the session's running totals and hands the report back
// with those totals applied. record_usage_report swaps the report in as the session's last one,
// runs record_usage_sample on a blocking thread against the one it replaced, then adds the
// returned delta. The two helpers here decide whether the report's limits are passed on to the
// accounts.
bool has_window(const ev::UsageInfo& u) {
  return u.session_used_pct || u.session_resets_at_ms || u.weekly_used_pct || u.weekly_resets_at_ms ||
         u.monthly_used_pct || u.monthly_resets_at_ms;
}

bool same_windows(const ev::UsageInfo& a, const ev::UsageInfo& b) {
  return a.session_used_pct == b.session_used_pct && a.session_resets_at_ms == b.session_resets_at_ms &&
         a.weekly_used_pct == b.weekly_used_pct && a.weekly_resets_at_ms == b.weekly_resets_at_ms &&
         a.monthly_used_pct == b.monthly_used_pct && a.monthly_resets_at_ms == b.monthly_resets_at_ms;
}

}  // namespace

rt::awaitable<ev::UsageInfo> EventHub::record_usage_report(std::string session_id, SessionPtr session,
                                                           ev::UsageInfo usage) {
  auto self = shared_from_this();
  std::optional<ev::UsageInfo> previous;
  // Reading the old report and storing the new one in one callback leaves no gap between them.
  // Capturing by reference works because the coroutine frame keeps both locals alive across the
  // co_await.
  auto swap =
      session->on_usage([&](std::optional<ev::UsageInfo>& last, auto&) { previous = std::exchange(last, usage); });
  co_await std::move(swap);
  auto record = rt::spawn_blocking([self, session_id, session, usage, previous] {
    return self->record_usage_sample(session_id, *session, usage, previous);
  });
  std::optional<core::db::UsageTotals> delta = co_await std::move(record);
  // Totals start at the first delta. Without a delta the existing totals are still applied: after
  // 100 spent, a delta of 20 gives 120, and a repeated report shows 120 again.
  auto spend = session->on_usage([&](auto&, std::optional<core::db::UsageTotals>& totals) {
    if (delta) {
      if (!totals) totals = core::db::UsageTotals{};
      totals->add(*delta);
    }
    if (totals) limits::apply_spent(usage, *totals);
  });
  co_await std::move(spend);
  co_return usage;
}

std::optional<core::db::UsageTotals> EventHub::record_usage_sample(const std::string& session_id,
                                                                   const DaemonSession& session,
                                                                   const ev::UsageInfo& usage,
                                                                   const std::optional<ev::UsageInfo>& previous) {
  const auto meta = session.meta_copy();
  const std::string agent_id = adapters::harness::agent_id(meta.harness, meta.agent);

  // This comes before the totals check, so a report whose windows moved but whose totals did not
  // still reaches the accounts.
  if (has_window(usage) && (!previous || !same_windows(*previous, usage)))
    ports_.accounts->note_account_limits(agent_id, meta.account, usage);

  const auto sample = limits::totals(usage);
  const auto previous_sample = previous ? limits::totals(*previous) : std::nullopt;
  // A repeat of the previous totals is not recorded; a first report that has totals always goes on
  // to the store.
  if (!sample || (previous && sample == previous_sample)) return std::nullopt;
  std::optional<std::string_view> model;
  if (meta.model) model = *meta.model;
  const auto now = static_cast<std::int64_t>(now_ms());
  auto delta = usage_->record_usage(session_id, agent_id, meta.workspace_path, model, now, *sample);
  if (!delta.ok()) {
    auto error = delta.error().to_string();
    log::warn(targets::kEvents, "recording usage failed", {log::kv("session", session_id), log::kv("error", error)});
    return std::nullopt;
  }
  return *delta;
}

}  // namespace qz::engine
