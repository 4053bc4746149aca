#include "adapters/agents/codex/usage.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "adapters/agents/codex/read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::map {

using read::count;
using read::member;

namespace {

constexpr std::string_view kTarget = "qz::adapters::agents::codex::usage";

struct Prices {
  std::string_view model;
  double input, cache_read, output, cache_write;
};

// US dollars per million tokens.
constexpr std::array<Prices, 6> kPrices{{
    {"gpt-5.5", 5.0, 0.5, 30.0, 6.25},
    {"gpt-5.6", 4.0, 0.4, 20.0, 5.0},
    {"gpt-5.6-sol", 4.0, 0.4, 20.0, 5.0},
    {"gpt-5.6-terra", 2.0, 0.2, 12.0, 2.5},
    {"gpt-5.6-luna", 0.2, 0.02, 1.2, 0.25},
    {"gpt-6-astra", 10.0, 1.0, 50.0, 12.5},
}};

const Prices* prices_of(const std::optional<std::string>& model) {
  if (!model) return nullptr;
  std::string_view m = *model;
  if (auto slash = m.rfind('/'); slash != std::string_view::npos) m.remove_prefix(slash + 1);
  for (const auto& p : kPrices)
    if (p.model == m) return &p;
  return nullptr;
}

// a + b, saturating at the largest count (and saying so) instead of wrapping round.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::string_view what) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    log::warn(kTarget, "codex: a reported token count overflows; keeping the largest count", {log::kv("count", what)});
    return std::numeric_limits<std::uint64_t>::max();
  }
  return sum;
}

std::optional<double> add(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

// The growth of one count between two totals; a smaller new count is no growth and marks the cost unknown.
void delta_member(TokenCounts& delta, const TokenCounts& total, const TokenCounts& last,
                  std::optional<std::uint64_t> TokenCounts::*count, bool& cost_unknown) {
  const auto& now = total.*count;
  const auto& before = last.*count;
  if (now && before) {
    if (*now < *before) {
      cost_unknown = true;
      delta.*count = 0;
    } else {
      delta.*count = *now - *before;
    }
  } else {
    (delta.*count).reset();
  }
}

TokenCounts read_counts(const json::Value& v) {
  TokenCounts c;
  c.total = count(v, "totalTokens");
  c.input = count(v, "inputTokens");
  c.cached_input = count(v, "cachedInputTokens");
  c.cache_write_input = count(v, "cacheWriteInputTokens");
  c.output = count(v, "outputTokens");
  c.reasoning_output = count(v, "reasoningOutputTokens");
  return c;
}

// The counts of a token-usage total (`tokenUsage.total`) into `usage`.
void merge_total_counts(UsageInfo& usage, const TokenCounts& t) {
  if (t.total) usage.total_tokens = t.total;
  const auto& in = t.input;
  const auto& out = t.output;
  if (in && out) {
    std::optional<std::uint64_t> cr, cw;
    if (t.cached_input) cr = std::min(*in, *t.cached_input);
    if (t.cache_write_input) cw = std::min(*in - cr.value_or(0), *t.cache_write_input);
    usage.input_tokens = (cr && cw) ? std::optional<std::uint64_t>(*in - *cr - *cw) : std::nullopt;
    usage.output_tokens = out;
    usage.cache_read_tokens = cr;
    usage.cache_write_tokens = cw;
    if (t.reasoning_output) usage.reasoning_tokens = std::min(*out, *t.reasoning_output);
    else usage.reasoning_tokens.reset();
  }
}

// The estimated costs of the counts in `total` at prices `p`, into `usage`.
void price_total(UsageInfo& usage, const TokenCounts& total, const Prices& p) {
  UsageInfo counts;
  merge_total_counts(counts, total);
  auto priced = [](const std::optional<std::uint64_t>& n, double per_million) -> std::optional<double> {
    if (!n) return std::nullopt;
    return static_cast<double>(*n) * per_million / 1'000'000.0;
  };
  protocol::usage::TokenCosts costs;
  costs.input = priced(counts.input_tokens, p.input);
  costs.output = priced(counts.output_tokens, p.output);
  costs.cache_read = priced(counts.cache_read_tokens, p.cache_read);
  costs.cache_write = priced(counts.cache_write_tokens, p.cache_write);
  usage.token_costs = costs;
  usage.cost_usd = add(add(costs.input, costs.output), add(costs.cache_read, costs.cache_write));
  if (usage.cost_usd) usage.cost_is_estimate = true;
  else usage.cost_is_estimate.reset();
}

}  // namespace

TokenUsageReport read_token_usage(const json::Value& params) {
  TokenUsageReport r;
  const auto* tu = member(params, "tokenUsage");
  if (tu == nullptr) return r;
  r.has_usage = true;
  r.context_window = count(*tu, "modelContextWindow");
  if (const auto* total = member(*tu, "total")) {
    r.has_total = true;
    r.total = read_counts(*total);
  }
  if (const auto* last = member(*tu, "last"); last && last->is_object()) r.last = read_counts(*last);
  return r;
}

bool merge_thread_token_usage(UsageInfo& usage, const TokenUsageReport& report) {
  if (!report.has_usage) return false;
  const UsageInfo before = usage;
  if (report.context_window) usage.context_window = report.context_window;
  merge_total_counts(usage, report.total);
  return !(usage == before);
}

std::optional<protocol::events::TokenUsage> map_token_usage(const TokenUsageReport& report,
                                                            const std::optional<std::string>& model) {
  if (!report.last) return std::nullopt;
  protocol::events::TokenUsage u;
  u.input = report.last->input.value_or(0);
  u.output = report.last->output.value_or(0);
  u.cached_input = report.last->cached_input.value_or(0);
  u.model = model;
  return u;
}

std::optional<UsageInfo> map_rate_limits(const json::Value& v) {
  const json::Value* snapshot = nullptr;
  if (const auto* by_id = member(v, "rateLimitsByLimitId"); by_id && member(*by_id, "codex"))
    snapshot = member(*by_id, "codex");
  else snapshot = member(v, "rateLimits");
  if (snapshot == nullptr) return std::nullopt;
  if (auto id = read::str(*snapshot, "limitId"); id && *id != "codex") return std::nullopt;
  struct Window {
    double pct;
    std::optional<std::uint64_t> resets;
  };
  std::optional<Window> session, weekly;
  for (const char* key : {"primary", "secondary"}) {
    const auto* w = member(*snapshot, key);
    if (w == nullptr || !w->is_object()) continue;
    const auto* pct = member(*w, "usedPercent");
    if (pct == nullptr || !pct->is_number()) continue;
    Window win{pct->get<double>(), std::nullopt};
    if (auto secs = count(*w, "resetsAt")) {
      std::uint64_t ms;
      if (__builtin_mul_overflow(*secs, std::uint64_t{1000}, &ms))
        log::warn(kTarget, "codex: a rate-limit reset time overflows in milliseconds; leaving it out");
      else win.resets = ms;
    }
    auto mins = count(*w, "windowDurationMins");
    if (mins == 300u) session = win;
    else if (mins == 10080u) weekly = win;
  }
  if (!session && !weekly) return std::nullopt;
  UsageInfo u;
  if (session) {
    u.session_used_pct = session->pct;
    u.session_resets_at_ms = session->resets;
  }
  if (weekly) {
    u.weekly_used_pct = weekly->pct;
    u.weekly_resets_at_ms = weekly->resets;
  }
  return u;
}

bool merge_account_usage(UsageInfo& usage, const json::Value& result) {
  const auto* tu = member(result, "threadUsage");
  if (tu == nullptr || tu->is_null()) return false;
  const UsageInfo before = usage;
  if (auto micros = count(*tu, "estimatedUsageUsdMicros")) {
    usage.cost_usd = static_cast<double>(*micros) / 1'000'000.0;
    usage.token_costs.reset();
    usage.cost_is_estimate = true;
  }
  if (const auto* groups = member(*tu, "groups"); groups && groups->is_array()) {
    std::optional<std::uint64_t> sum;
    for (const auto& g : *groups)
      if (auto n = count(g, "totalTokens")) sum = saturating_add(sum.value_or(0), *n, "totalTokens");
    if (sum) usage.total_tokens = sum;
  }
  return !(usage == before);
}

CostTracker::CostTracker() : epoch(text::uuid_v4()) {}

bool CostTracker::merge(UsageInfo& usage, const TokenUsageReport& report, const std::optional<std::string>& model) {
  if (!report.has_total) return false;
  const TokenCounts& total = report.total;
  const UsageInfo before = usage;
  if (usage.token_costs_epoch != epoch) {
    usage.token_costs.reset();
    usage.token_costs_epoch = epoch;
  }
  if (total.input.value_or(0) == 0 && total.output.value_or(0) == 0) return !(usage == before);
  if (last_total && *last_total == total) return !(usage == before);
  TokenCounts delta = total;
  const bool first = !last_total;
  if (!first)
    for (auto count :
         {&TokenCounts::input, &TokenCounts::output, &TokenCounts::cached_input, &TokenCounts::cache_write_input})
      delta_member(delta, total, *last_total, count, cost_unknown);
  last_total = total;
  UsageInfo priced;
  const Prices* prices = prices_of(model);
  if (prices) price_total(priced, delta, *prices);
  const bool has_price = prices != nullptr;
  if (!has_price && (delta.input.value_or(0) > 0 || delta.output.value_or(0) > 0)) cost_unknown = true;
  if (cost_unknown) {
    usage.cost_usd.reset();
    usage.token_costs.reset();
    return !(usage == before);
  }
  bool skip_costs = false;
  if (first) {
    estimate.cost_usd = priced.cost_usd;
    skip_costs = resumed;
  } else {
    estimate.cost_usd = add(estimate.cost_usd, priced.cost_usd);
  }
  if (!skip_costs && priced.token_costs) {
    if (!estimate.token_costs) {
      estimate.token_costs = priced.token_costs;
    } else {
      auto& c = *estimate.token_costs;
      c.input = add(c.input, priced.token_costs->input);
      c.output = add(c.output, priced.token_costs->output);
      c.cache_read = add(c.cache_read, priced.token_costs->cache_read);
      c.cache_write = add(c.cache_write, priced.token_costs->cache_write);
    }
  }
  usage.cost_usd = estimate.cost_usd;
  if (usage.cost_usd) usage.cost_is_estimate = true;
  else usage.cost_is_estimate.reset();
  usage.token_costs = estimate.token_costs;
  return !(usage == before);
}

}  // namespace qz::adapters::agents::codex::map
