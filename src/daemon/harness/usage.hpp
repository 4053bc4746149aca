#pragma once
// How much of an account's rate-limit windows a harness has used, from a short-lived cache: one fetch at a
// time per account, a hard time limit, and a back-off after failures (long ones when the vendor answers
// HTTP 429). Live chats' reports of their windows land in the same cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/agents/def.hpp"
#include "daemon/engine/neighbours/accounts.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::harness_usage {

using EnvPairs = engine::EnvPairs;
using UsageInfo = protocol::events::UsageInfo;
using HarnessUsage = protocol::session::HarnessUsage;
// Reads one account's usage from its credential environment.
using Fetch = std::function<rt::awaitable<adapters::setup::AccountUsage>(EnvPairs)>;

inline constexpr std::uint64_t kFreshMs = 120000;
inline constexpr std::uint64_t kRetryMs = 30000;
inline constexpr std::uint64_t kRateLimitedMs = 300000;
inline constexpr std::uint64_t kRateLimitedCapMs = 1800000;

// SipHash-1-3 (zero key) over the pairs, so that a changed credential is noticed without keeping it.
std::uint64_t fingerprint(const EnvPairs& env);

struct Entry {
  std::optional<UsageInfo> usage;
  std::uint64_t checked_at_ms = 0;
  std::optional<std::string> error;
  std::uint64_t retry_at_ms = 0;
  std::uint32_t failures = 0;
  std::uint64_t fingerprint = 0;
};

struct Options {
  // Wall-clock milliseconds since the epoch.
  std::function<std::uint64_t()> now_ms;
  std::chrono::milliseconds fetch_limit{6000};
  // The fetcher of a harness row; none for rows without one. Default: the row's own.
  std::function<Fetch(const adapters::HarnessDef&)> fetcher_of;
};

class Cache {
 public:
  explicit Cache(Options options = {});

  // The usage of `account` (none: the default) of a harness id or family name. Fails only for an unknown
  // harness or a refused account (invalid_params); fetch failures are the answer's detail. `accounts` must
  // outlive the await (the caller's own, or a local of its frame).
  rt::awaitable<Result<HarnessUsage>> usage(engine::AccountsPort& accounts, std::string harness,
                                            std::optional<std::string> account);
  // Drops every account's entry of the harness; an unknown name does nothing.
  void forget(std::string_view harness);
  // A live chat on the account reported these windows; windows it does not carry keep their cached values.
  void record_live_windows(engine::AccountsPort& accounts, std::string_view harness,
                           const std::optional<std::string>& account, const UsageInfo& windows);
  // The entry kept for the key, if any (tests and diagnostics).
  std::optional<Entry> entry(std::string_view harness_id, const std::optional<std::string>& account) const;

 private:
  using Key = std::pair<std::string, std::optional<std::string>>;
  struct Gate {
    rt::Mutex mutex;
    std::size_t users = 0;
  };

  std::shared_ptr<Gate> take_gate(const Key& key);
  void leave_gate(const std::shared_ptr<Gate>& gate);
  Entry& entry_for(const Key& key, std::uint64_t print);
  std::string limit_text() const;

  Options options_;
  mutable std::mutex cache_mu_;
  std::map<Key, Entry> cache_;
  std::mutex gates_mu_;
  std::map<Key, std::shared_ptr<Gate>> gates_;
};

// The process-wide cache.
Cache& cache();

// The row for a harness id or a family name ("claude_code" names Claude Code's row), or null.
const adapters::HarnessDef* setup_row(std::string_view name);

}  // namespace qz::harness_usage
