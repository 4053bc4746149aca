#pragma once
// Usage snapshots, per-kind token costs and the wait for an exhausted usage window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json.hpp"

namespace qz::protocol {

namespace usage {

// US dollars per kind of token. A present record of four empty amounts is not the same as no record.
struct TokenCosts {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  bool operator==(const TokenCosts&) const = default;  // 0.0 == -0.0, NaN equals nothing
};
QZ_JSON_RECORD(TokenCosts, (input, output, cache_read, cache_write))

}  // namespace usage

namespace events {

// One snapshot of a chat's or an account's consumption. Every field is optional: empty means "no value",
// which is not zero.
struct UsageInfo {
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<bool> token_breakdown_complete;
  std::optional<usage::TokenCosts> token_costs;
  std::optional<std::string> token_costs_epoch;
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  std::optional<double> cost_usd;
  std::optional<bool> cost_is_estimate;
  std::optional<double> session_used_pct;
  std::optional<std::uint64_t> session_resets_at_ms;
  std::optional<double> weekly_used_pct;
  std::optional<std::uint64_t> weekly_resets_at_ms;
  std::optional<double> monthly_used_pct;
  std::optional<std::uint64_t> monthly_resets_at_ms;
  bool operator==(const UsageInfo&) const = default;
};
QZ_JSON_RECORD(UsageInfo, (total_tokens, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
                           reasoning_tokens, token_breakdown_complete, token_costs, token_costs_epoch, context_tokens,
                           context_window, cost_usd, cost_is_estimate, session_used_pct, session_resets_at_ms,
                           weekly_used_pct, weekly_resets_at_ms, monthly_used_pct, monthly_resets_at_ms))

// The usage windows of a harness account.
enum class LimitWindow { session, weekly, monthly };
QZ_JSON_ENUM(LimitWindow, session, weekly, monthly)

}  // namespace events

namespace usage {

// Another account of the same harness that a waiting chat could switch to.
struct LimitAlternative {
  std::string account;
  std::string name;
  std::optional<events::UsageInfo> usage;
  bool operator==(const LimitAlternative&) const = default;
};
QZ_JSON_RECORD(LimitAlternative, (account, name, usage))

// A chat's wait for an exhausted usage window to reset. The record checks nothing about its values.
struct LimitWait {
  std::optional<std::uint64_t> resets_at_ms;
  std::optional<events::LimitWindow> window;
  std::optional<std::uint64_t> resume_at_ms;
  std::uint32_t attempts = 0;
  std::vector<LimitAlternative> alternatives;
  bool operator==(const LimitWait&) const = default;
};
QZ_JSON_RECORD(LimitWait, (resets_at_ms, window, resume_at_ms, attempts, alternatives),
               .defaulted("alternatives").omit_if_empty("alternatives"))

// One row of a usage report: the totals of one group of samples. The key fields are filled only for the
// keys the report was grouped by; every key is written, absent values as null.
struct UsageRow {
  std::optional<std::uint64_t> day_ms;  // the UTC instant at which the group's local day began
  std::optional<std::string> agent_id;
  std::optional<std::string> project;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::uint64_t tokens = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<bool> token_breakdown_complete;
  // Names among "input", "output", "cache_read", "cache_write", in that order; none for a group without samples.
  std::optional<std::vector<std::string>> token_kinds_reported;
  std::optional<TokenCosts> token_costs;
  std::optional<double> cost_usd;
  bool cost_is_estimate = false;
  std::uint64_t last_ms = 0;
  bool operator==(const UsageRow&) const = default;
};
QZ_JSON_RECORD(UsageRow, (day_ms, agent_id, project, session_id, title, model, tokens, input, output, cache_read,
                          cache_write, reasoning_tokens, token_breakdown_complete, token_kinds_reported, token_costs,
                          cost_usd, cost_is_estimate, last_ms))

inline constexpr std::uint32_t kUsageRetentionDays = 90;

// The answer of `usage.summary`.
struct UsageSummary {
  std::vector<UsageRow> rows;               // in the order of the database query
  std::vector<std::string> covered_agents;  // agents whose harnesses report token usage
  std::uint32_t retention_days = kUsageRetentionDays;
  bool operator==(const UsageSummary&) const = default;
};
QZ_JSON_RECORD(UsageSummary, (rows, covered_agents, retention_days))

// The stored column text of a chat's wait: text that fails to read, or has anything but blanks after the
// value, is no wait.
std::optional<LimitWait> read_stored_limit_wait(std::string_view text);

}  // namespace usage

}  // namespace qz::protocol

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::usage::TokenCosts)
QZ_JSON_SHARED_CODECS(qz::protocol::events::UsageInfo)
QZ_JSON_SHARED_CODECS(qz::protocol::events::LimitWindow)
QZ_JSON_SHARED_CODECS(qz::protocol::usage::LimitAlternative)
QZ_JSON_SHARED_CODECS(qz::protocol::usage::LimitWait)
QZ_JSON_SHARED_CODECS(qz::protocol::usage::UsageRow)
QZ_JSON_SHARED_CODECS(qz::protocol::usage::UsageSummary)
