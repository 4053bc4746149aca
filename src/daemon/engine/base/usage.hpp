#pragma once
// The two helpers that turn a harness's usage snapshots into a chat's running totals, shared by the hub
// (each report) and start-up (the totals a chat had).

#include <optional>

#include "core/db/usage.hpp"
#include "protocol/events.hpp"

namespace qz::engine::limits {

// A snapshot as a usage sample; none when it has neither a token total nor a cost.
std::optional<core::db::UsageTotals> totals(const protocol::events::UsageInfo& usage);

// Writes running totals into a snapshot (token counts, cost, prices); windows and context stay.
void apply_spent(protocol::events::UsageInfo& usage, const core::db::UsageTotals& totals);

}  // namespace qz::engine::limits
