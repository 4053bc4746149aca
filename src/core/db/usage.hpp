#pragma once
// A chat's usage as one record of counters, costs and flags: the snapshot handed to record_usage, the
// increment it stores, and the running totals the engine keeps per chat.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/usage.hpp"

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
// old one (it moves whether or not a sample is stored). Pure: Db::record_usage reads the baseline, stores
// both and commits in one transaction.
struct UsageStep {
  std::optional<UsageTotals> sample;
  UsageTotals baseline;
};
UsageStep usage_step(const std::optional<UsageTotals>& baseline, const UsageTotals& snapshot);

}  // namespace qz::core::db

namespace qz::core::db::sql {
class Stmt;
}

namespace qz::core::db {

// Reads the four cost columns at col..col+3 (input, output, cache read, cache write) as optional numbers;
// none when all four are NULL. Text or a blob fails the row; an integer is taken as a number.
std::optional<protocol::usage::TokenCosts> read_token_costs(sql::Stmt& row, int col);

}  // namespace qz::core::db
