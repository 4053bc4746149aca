#pragma once
// A chat's usage as one record of counters, costs and flags: the snapshot handed to record_usage, the
// increment it stores, and the running totals the engine keeps per chat; and the usage store, the samples
// and baselines those records are kept in.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/store.hpp"
#include "protocol/ids.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"

namespace qz::core::db {

// Token kinds as mask bits.
inline constexpr std::uint8_t kKindInput = 1, kKindOutput = 2, kKindCacheRead = 4, kKindCacheWrite = 8;

struct UsageTotals {
  std::uint64_t tokens = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<double> cost_usd;
  std::optional<protocol::usage::TokenCosts> token_costs;
  std::optional<std::string> token_costs_epoch;
  std::optional<std::uint8_t> reported_kinds;
  bool cost_is_estimate = false;
  std::optional<bool> token_breakdown_complete;
  std::optional<bool> tokens_reported;  // absent counts as true

  // The kinds this record speaks for: reported_kinds when present, all four when the breakdown is
  // complete, else the kinds with a non-zero counter.
  std::uint8_t kind_mask() const;
  // Adds other into this record (see the rules in usage.cpp).
  void add(const UsageTotals& other);

  bool operator==(const UsageTotals&) const = default;
};

// What one cumulative snapshot of a chat does to its stored usage, given the baseline of the last one
// (none before the first): the increment worth a sample row, if any, and the baseline that replaces the
// old one (it moves whether or not a sample is stored). Pure: UsageStore::record_usage reads the baseline, stores
// both and commits in one transaction.
struct UsageStep {
  std::optional<UsageTotals> sample;
  UsageTotals baseline;
};
UsageStep usage_step(const std::optional<UsageTotals>& baseline, const UsageTotals& snapshot);

// The usage samples and the per-chat baselines. Blocking and locking as store.hpp says.
class UsageStore : public Store {
 public:
  explicit UsageStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  // Stores the increment of a chat's cumulative snapshot over its baseline and moves the baseline;
  // returns the stored increment, or none when it was not worth a row.
  Result<std::optional<UsageTotals>> record_usage(std::string_view session_id, std::string_view agent_id,
                                                  std::string_view project, std::optional<std::string_view> model,
                                                  std::int64_t ts, const UsageTotals& snapshot);
  // Deletes samples older than the cut-off (a sample at the cut-off stays); the number deleted.
  Result<std::uint64_t> prune_usage(std::int64_t cutoff);
  // Sums the samples with from <= ts < to into one row per group, most tokens first. A day starts at local
  // midnight, local time being UTC plus utc_offset_min (the caller checks its range). Without any group the
  // whole range is one row, also when it holds no sample.
  Result<std::vector<protocol::usage::UsageRow>> usage_summary(std::int64_t from, std::int64_t to,
                                                               const std::vector<protocol::usage::UsageGroup>& group_by,
                                                               std::int32_t utc_offset_min);
  // The sum of every sample, per chat that has one.
  Result<std::map<std::string, UsageTotals>> usage_by_session();
};

}  // namespace qz::core::db

namespace qz::core::db::sql {
class Stmt;
}

namespace qz::core::db {

// Reads the four cost columns at col..col+3 (input, output, cache read, cache write) as optional numbers;
// none when all four are NULL. Text or a blob fails the row; an integer is taken as a number.
std::optional<protocol::usage::TokenCosts> read_token_costs(sql::Stmt& row, int col);

}  // namespace qz::core::db
