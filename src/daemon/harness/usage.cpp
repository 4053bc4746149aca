/*
 * Answers how much of an account's limits is used, from a cache keyed by row id and resolved
 * account. Cache::usage resolves the account, waits at that key's gate, then serves the cached
 * entry or fetches and stores the outcome. record_live_windows writes to the same entries without
 * passing the gate. Entries are guarded by cache_mu_ and the gate map by gates_mu_, and neither
 * lock is held across a co_await. A fingerprint of the credentials ties an entry to one sign-in.
 */
#include "daemon/harness/usage.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "adapters/setup/setup.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/harness/usage_request.hpp"
#include "daemon/engine/base/error.hpp"
#include "support/rt/time.hpp"

namespace qz::harness_usage {

namespace {

// Incremental hash: byte packs eight bytes into tail, low byte first, and block mixes each full
// word in with one round. finish must come last and only once, since it alters the state.
struct SipHash13 {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  std::uint64_t tail = 0;
  std::size_t length = 0;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  void byte(unsigned char b) {
    tail |= static_cast<std::uint64_t>(b) << (8 * (length % 8));
    ++length;
    if (length % 8 == 0) {
      block(tail);
      tail = 0;
    }
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<unsigned char>(c));
  }
  std::uint64_t finish() {
    // The top byte holds the length and the rest the 0 to 7 bytes left over; 17 bytes make two
    // blocks, then one with a single byte and 17 on top.
    block(tail | (static_cast<std::uint64_t>(length & 0xff) << 56));
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t wall_now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Fetch row_fetcher(const adapters::HarnessDef& row) {
  if (row.usage == nullptr) return {};
  return [fn = row.usage](EnvPairs env) { return fn(std::move(env)); };
}

// Errors without "HTTP 429" wait a flat kRetryMs. Rate-limited ones double per earlier failure:
// 300000, 600000, 1200000 ms, then the 1800000 cap. The shift stops at 8 so a long run of failures
// can't overflow it.
std::uint64_t backoff_ms(const std::string& error, std::uint32_t earlier) {
  if (error.find("HTTP 429") == std::string::npos) return kRetryMs;
  return std::min(kRateLimitedMs << std::min<std::uint32_t>(earlier, 8), kRateLimitedCapMs);
}

// Old numbers keep the time they were checked, so their age shows beside the error; with none, the
// time is now.
HarnessUsage stale_answer(const Entry& e, std::uint64_t now) {
  return HarnessUsage{e.usage, e.usage ? e.checked_at_ms : now, e.error};
}

}  // namespace

std::uint64_t fingerprint(const EnvPairs& env) {
  SipHash13 h;
  std::uint64_t n = env.size();
  for (int i = 0; i < 8; ++i) h.byte(static_cast<unsigned char>(n >> (8 * i)));
  for (const auto& [name, value] : env) {
    h.bytes(name);
    // 0xff never occurs in UTF-8 text, so the split between name and value counts: "ab","c" and
    // "a","bc" feed different bytes.
    h.byte(0xff);
    h.bytes(value);
    h.byte(0xff);
  }
  return h.finish();
}

const adapters::HarnessDef* setup_row(std::string_view name) {
  if (name == "claude_code") name = "claude";
  return adapters::setup::find(name);
}

Cache::Cache(Options options) : options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = wall_now_ms;
  if (!options_.fetcher_of) options_.fetcher_of = row_fetcher;
}

// Finds or creates the entry; the caller must hold cache_mu_. A reset can leave checked_at_ms and
// retry_at_ms alone, because they count only beside a usage or an error.
Entry& Cache::entry_for(const Key& key, std::uint64_t print) {
  Entry& e = cache_[key];
  if (e.fingerprint != print) {
    // New credentials: another sign-in's numbers and errors are not theirs.
    e.usage.reset();
    e.error.reset();
    e.failures = 0;
    e.fingerprint = print;
  }
  return e;
}

std::string Cache::limit_text() const {
  const auto ms = options_.fetch_limit.count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

std::shared_ptr<Cache::Gate> Cache::take_gate(const Key& key) {
  std::lock_guard lock(gates_mu_);
  // Idle gates are swept here, not in leave_gate. Counting users under gates_mu_ keeps a gate in
  // the map while a caller holds or awaits it, so two callers can't get different gates for one
  // key.
  std::erase_if(gates_, [](const auto& kv) { return kv.second->users == 0; });
  auto& gate = gates_[key];
  if (!gate) gate = std::make_shared<Gate>();
  ++gate->users;
  return gate;
}

void Cache::leave_gate(const std::shared_ptr<Gate>& gate) {
  std::lock_guard lock(gates_mu_);
  --gate->users;
}

rt::awaitable<Result<HarnessUsage>> Cache::usage(engine::AccountsPort& accounts, std::string harness,
                                                 std::optional<std::string> account) {
  const adapters::HarnessDef* row = setup_row(harness);
  if (row == nullptr)
    co_return engine::invalid_params(
        fmt::format("unknown harness `{}` (expected one of: {})", harness, adapters::setup::ids_joined()));
  Fetch fetch = options_.fetcher_of(*row);
  if (!fetch)
    co_return HarnessUsage{
        std::nullopt, options_.now_ms(),
        fmt::format("{} doesn't publish account rate-limit windows to the gateway.", row->display_name)};

  // Keyed by the account resolved, the default included, so that what a chat on the default account
  // reported is served to a request that names it, or names none.
  auto resolved = account ? accounts.resolve_account(row->id, *account) : accounts.default_account(row->id);
  if (!resolved.ok()) co_return engine::invalid_params(resolved.error().message());
  std::optional<std::string> chosen = std::move(*resolved);
  EnvPairs env = accounts.account_env(row->id, chosen);
  // Taken now because env is moved into the fetch below.
  const std::uint64_t print = fingerprint(env);
  const Key key{std::string(row->id), chosen};

  auto gate = take_gate(key);
  // Declared before held, so it is destroyed after it: the mutex is released first, then the user
  // count drops. This also covers the early co_returns.
  struct Leave {
    Cache* cache;
    std::shared_ptr<Gate> gate;
    ~Leave() { cache->leave_gate(gate); }
  } leave{this, gate};
  // Callers for the same key queue here; the next one can be served from the entry just written
  // instead of fetching again.
  rt::MutexGuard held = co_await gate->mutex.lock();

  {
    std::lock_guard lock(cache_mu_);
    Entry& e = entry_for(key, print);
    const std::uint64_t now = options_.now_ms();
    // A clock set back gives age 0 instead of a huge unsigned number.
    const std::uint64_t age = now > e.checked_at_ms ? now - e.checked_at_ms : 0;
    if (e.usage && age < kFreshMs) co_return HarnessUsage{e.usage, e.checked_at_ms, std::nullopt};
    if (e.error && now < e.retry_at_ms) co_return stale_answer(e, now);
  }

  auto fetching = rt::with_timeout(options_.fetch_limit, fetch(std::move(env)));
  Result<adapters::setup::AccountUsage> fetched = co_await std::move(fetching);
  // A failed wait becomes an error text, so it gets the same back-off handling as an error from
  // the fetcher.
  std::variant<UsageInfo, std::string> outcome =
      fetched.ok() ? std::move(*fetched)
                   : adapters::setup::AccountUsage("The account didn't answer within " + limit_text() + ".");

  std::lock_guard lock(cache_mu_);
  // Looked up again: during the await, forget may have erased the entry or a live report with
  // other credentials may have reset it.
  Entry& e = entry_for(key, print);
  const std::uint64_t now = options_.now_ms();
  if (auto* got = std::get_if<UsageInfo>(&outcome)) {
    e.usage = std::move(*got);
    e.checked_at_ms = now;
    e.error.reset();
    e.failures = 0;
    co_return HarnessUsage{e.usage, now, std::nullopt};
  }
  std::string error = std::move(std::get<std::string>(outcome));
  const std::uint32_t earlier = e.error ? e.failures : 0;
  e.retry_at_ms = now + backoff_ms(error, earlier);
  e.failures = earlier + 1;
  e.error = std::move(error);
  co_return stale_answer(e, now);
}

void Cache::forget(std::string_view harness) {
  const adapters::HarnessDef* row = setup_row(harness);
  if (row == nullptr) return;
  std::lock_guard lock(cache_mu_);
  std::erase_if(cache_, [&](const auto& kv) { return kv.first.first == row->id; });
}

void Cache::record_live_windows(engine::AccountsPort& accounts, std::string_view harness,
                                const std::optional<std::string>& account, const UsageInfo& windows) {
  const adapters::HarnessDef* row = setup_row(harness);
  if (row == nullptr || !options_.fetcher_of(*row)) return;
  auto resolved = account ? accounts.resolve_account(row->id, *account) : accounts.default_account(row->id);
  if (!resolved.ok()) return;
  std::optional<std::string> chosen = std::move(*resolved);
  const std::uint64_t print = fingerprint(accounts.account_env(row->id, chosen));

  std::lock_guard lock(cache_mu_);
  Entry& e = entry_for(Key{std::string(row->id), chosen}, print);
  // Starts from the cached numbers, so a report with only the session window leaves the weekly and
  // monthly ones alone. A percentage and its reset time are replaced together, so they stay a
  // pair.
  UsageInfo next = e.usage.value_or(UsageInfo{});
  if (windows.session_used_pct) {
    next.session_used_pct = windows.session_used_pct;
    next.session_resets_at_ms = windows.session_resets_at_ms;
  }
  if (windows.weekly_used_pct) {
    next.weekly_used_pct = windows.weekly_used_pct;
    next.weekly_resets_at_ms = windows.weekly_resets_at_ms;
  }
  if (windows.monthly_used_pct) {
    next.monthly_used_pct = windows.monthly_used_pct;
    next.monthly_resets_at_ms = windows.monthly_resets_at_ms;
  }
  e.usage = std::move(next);
  // The whole entry now counts as fresh for kFreshMs, so usage serves it without a fetch. The
  // error and back-off stay as they were.
  e.checked_at_ms = options_.now_ms();
}

std::optional<Entry> Cache::entry(std::string_view harness_id, const std::optional<std::string>& account) const {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(Key{std::string(harness_id), account});
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

Cache& cache() {
  // Never deleted, so code still running at exit can't meet a destroyed cache.
  static Cache* c = new Cache();
  return *c;
}

}  // namespace qz::harness_usage

namespace qz::harness {

rt::awaitable<Result<protocol::session::HarnessUsage>> usage(std::filesystem::path data_dir, std::string harness,
                                                             std::optional<std::string> account) {
  // Lives in this coroutine's frame, so the reference the cache takes stays valid until the answer
  // is in.
  ManagedAccounts accounts(std::move(data_dir));
  auto asking = harness_usage::cache().usage(accounts, std::move(harness), std::move(account));
  auto answer = co_await std::move(asking);
  if (!answer.ok()) co_return Error(ErrorKind::invalid_params, answer.error().message());
  co_return std::move(*answer);
}

}  // namespace qz::harness
