#include "daemon/rpc/usage.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "adapters/harness.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/blocking.hpp"
#include "protocol/usage.hpp"

namespace qz::rpc::usage {

namespace {

json::Value settings_answer(const engine::limits::UsageSettings& s) {
  json::Value out = json::Value::object();
  out["continue_at_reset"] = s.continue_at_reset;
  out["switch_accounts_on_limit"] = s.switch_accounts_on_limit;
  return out;
}

// Times past the database's range count as its end: nothing is stamped later.
std::int64_t stored_time(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

rt::awaitable<Outcome> summary(EnginePtr e, pp::UsageSummaryParams p) {
  if (auto refusal = pp::usage_request_refusal(p))
    co_return Outcome::fail(kInvalidParams, "invalid params: " + std::string(*refusal));
  const std::int64_t from = stored_time(p.from_ms);
  const std::int64_t to = stored_time(p.to_ms);
  const std::int32_t offset = p.utc_offset_min.value_or(0);
  auto groups = std::move(p.group_by);
  auto op = blocking([e, from, to, groups, offset]() -> Outcome {
    auto rows = e->db->usage_summary(from, to, groups, offset);
    if (!rows.ok()) return Outcome::fail(kInternal, rows.error().to_string());
    protocol::usage::UsageSummary report;
    report.rows = std::move(*rows);
    report.covered_agents = adapters::harness::token_usage_agent_ids();
    return json::to_tree(report);
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> settings(EnginePtr e, NoParams) {
  auto op = blocking([e]() -> Outcome { return settings_answer(e->usage_settings()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_settings(EnginePtr e, pp::UsageSetSettingsParams p) {
  const bool continue_at_reset = p.continue_at_reset;
  bool switch_accounts = false;
  if (p.switch_accounts_on_limit) {
    switch_accounts = *p.switch_accounts_on_limit;
  } else {
    auto reading = blocking([e]() -> Outcome { return settings_answer(e->usage_settings()); });
    Outcome current = co_await std::move(reading);
    if (!current.ok()) co_return current;
    switch_accounts = current.result()["switch_accounts_on_limit"].get<bool>();
  }
  auto saving = e->set_usage_settings(continue_at_reset, switch_accounts);
  auto saved = co_await std::move(saving);
  if (!saved.ok()) co_return engine_failure(saved.error());
  auto op = blocking([e]() -> Outcome { return settings_answer(e->usage_settings()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc::usage
