/*
 * Answers usage requests by calling the engine's limits component and turning what it returns into
 * JSON. A summary request is checked first and its time range clamped; the two settings handlers
 * skip that and share one answer shape, so a client reads the same keys after a save as after a
 * query.
 */
#include "daemon/rpc/usage/usage.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "daemon/engine/engine.hpp"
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
  // The minimum is taken while the value is still unsigned: 2^63 becomes 2^63 - 1, where casting
  // first would give a negative time.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

rt::awaitable<Outcome> summary(EnginePtr e, pp::UsageSummaryParams p) {
  if (auto refusal = pp::usage_request_refusal(p)) co_return Outcome::fail(kInvalidParams, std::string(*refusal));
  auto reading = e->limits().usage_report(stored_time(p.from_ms), stored_time(p.to_ms), std::move(p.group_by),
                                          p.utc_offset_min.value_or(0));
  auto report = co_await std::move(reading);
  if (!report.ok()) co_return Outcome::fail(kInternal, report.error().to_string());
  co_return Outcome(json::to_tree(*report));
}

rt::awaitable<Outcome> settings(EnginePtr e, NoParams) {
  auto reading = e->limits().read_usage_settings();
  const auto current = co_await std::move(reading);
  co_return Outcome(settings_answer(current));
}

rt::awaitable<Outcome> set_settings(EnginePtr e, pp::UsageSetSettingsParams p) {
  auto saving = e->limits().update_usage_settings(p.continue_at_reset, p.switch_accounts_on_limit);
  auto saved = co_await std::move(saving);
  if (!saved.ok()) co_return engine_failure(saved.error());
  // Built from what the save returned, not from the request, so a switch the client left out still
  // appears with its value.
  co_return Outcome(settings_answer(*saved));
}

}  // namespace qz::rpc::usage
