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

void EventHub::record_usage_report(const std::string& session_id, const SessionPtr& session, ev::UsageInfo& usage) {
  std::optional<ev::UsageInfo> previous =
      session->with_usage([&](std::optional<ev::UsageInfo>& last, auto&) { return std::exchange(last, usage); });
  const auto meta = session->meta_copy();
  const std::string agent_id = adapters::harness::agent_id(meta.harness, meta.agent);

  if (has_window(usage) && (!previous || !same_windows(*previous, usage)))
    ports_.accounts->note_account_limits(agent_id, meta.account, usage);

  const auto sample = limits::totals(usage);
  const auto previous_sample = previous ? limits::totals(*previous) : std::nullopt;
  if (sample && (!previous || sample != previous_sample)) {
    std::optional<std::string_view> model;
    if (meta.model) model = *meta.model;
    const auto now = static_cast<std::int64_t>(now_ms());
    auto delta = usage_->record_usage(session_id, agent_id, meta.workspace_path, model, now, *sample);
    if (!delta.ok()) {
      auto error = delta.error().to_string();
      log::warn(targets::kEvents, "recording usage failed", {log::kv("session", session_id), log::kv("error", error)});
    } else if (*delta) {
      session->with_usage([&](auto&, std::optional<core::db::UsageTotals>& totals) {
        if (!totals) totals = core::db::UsageTotals{};
        totals->add(**delta);
      });
    }
  }

  session->with_usage([&](auto&, const std::optional<core::db::UsageTotals>& totals) {
    if (totals) limits::apply_spent(usage, *totals);
  });
}

}  // namespace qz::engine
