// A chat's usage snapshot kept current from its messages and announced when it changes.

#include "adapters/agents/opencode/shared.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace ev = protocol::events;

// Takes usage_m itself, so a caller must have released it. The token costs are derived again from
// the current cost_usd before copying, and the event is emitted from the copy after unlocking, so
// emit never runs under this lock.
void publish_usage(const std::shared_ptr<SessionCtx>& s, const std::string& raw) {
  ev::UsageInfo copy;
  {
    std::lock_guard l(s->usage_m);
    s->usage.token_costs = s->costs.costs(s->usage.cost_usd);
    copy = s->usage;
  }
  s->emit(ev::SessionUsage{std::move(copy)}, raw);
}

void merge_live_message(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw) {
  bool changed = false;
  {
    // Both merge functions lock the tables before usage_m; keep that order, as the reverse could
    // deadlock. The tables stay locked while `windows` refers into them.
    std::lock_guard tables(s->tables->m);
    static const map::ContextWindows kNone;
    const auto& windows = s->tables->context_windows ? *s->tables->context_windows : kNone;
    std::lock_guard l(s->usage_m);
    changed = s->costs.update(info, s->tables->cost_rates);
    // The call stands left of `||` so that it runs even when the costs have already changed.
    changed = map::merge_message_context(s->usage, info, windows) || changed;
  }
  if (changed) publish_usage(s, raw);
}

void merge_history_and_publish(const std::shared_ptr<SessionCtx>& s, const std::vector<json::Value>& messages) {
  bool changed = false;
  {
    std::lock_guard tables(s->tables->m);
    static const map::ContextWindows kNone;
    const auto& windows = s->tables->context_windows ? *s->tables->context_windows : kNone;
    std::lock_guard l(s->usage_m);
    // Costs are rebuilt from the whole history, so nothing gathered earlier carries over.
    s->costs.clear();
    for (const auto& message : messages) {
      // Accepts both a wrapped message, {"info": {...}}, and a bare record.
      const json::Value& record = message.is_object() && message.contains("info") ? message["info"] : message;
      if (record.is_object() && record.contains("role") && record["role"] == "assistant")
        changed = s->costs.update(record, s->tables->cost_rates) || changed;
    }
    changed = map::merge_history_usage(s->usage, messages, windows) || changed;
  }
  if (changed) publish_usage(s, "");
}

}  // namespace qz::adapters::agents::opencode::adapter
