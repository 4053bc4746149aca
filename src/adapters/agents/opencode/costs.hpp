#pragma once
// A chat's token and cost figures from OpenCode's message records: the running usage snapshot and the
// per-message cost ledger that splits each message's cost by kind of token from the model's prices. Pure
// functions over JSON; the callers hold the locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/usage.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::opencode::map {

using CostRates = std::map<std::string, json::Value>;         // "providerID/modelID" -> its `cost` object
using ContextWindows = std::map<std::string, std::uint64_t>;  // "providerID/modelID" -> tokens

// input + output + reasoning + cache read + cache write, each counted only as a non-negative whole number,
// saturating; 0 for a `tokens` that is not an object.
std::uint64_t map_tokens_total(const json::Value& tokens);
// The four token counts (output including reasoning) and the reasoning count of `tokens` into `u`.
void set_token_breakdown(protocol::events::UsageInfo& u, const json::Value& tokens);

class CostLedger {
 public:
  struct Entry {
    double cost = 0;
    std::optional<protocol::usage::TokenCosts> breakdown;  // all four set when present
  };

  // Records one message's cost (and its split when the prices account for all of it); whether anything
  // changed.
  bool update(const json::Value& message, const CostRates& rates);
  // The four sums when every message has a split and their costs add up to `total`.
  std::optional<protocol::usage::TokenCosts> costs(std::optional<double> total) const;
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, Entry> entries_;
};

// Each answers whether the snapshot changed.
// The context size of one assistant message and its model's window.
bool merge_message_context(protocol::events::UsageInfo& u, const json::Value& message, const ContextWindows& windows);
// A session record's token and cost totals.
bool merge_session_totals(protocol::events::UsageInfo& u, const json::Value& record);
// The sums over a session's message list (as `GET /session/{id}/message` answers it).
bool merge_history_usage(protocol::events::UsageInfo& u, const std::vector<json::Value>& messages,
                         const ContextWindows& windows);

}  // namespace qz::adapters::agents::opencode::map
