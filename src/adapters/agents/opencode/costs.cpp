#include "adapters/agents/opencode/costs.hpp"

#include <cmath>
#include <limits>

namespace qz::adapters::agents::opencode::map {

namespace ev = protocol::events;
using protocol::usage::TokenCosts;

namespace {

constexpr double kCostSlack = 1e-8;

const json::Value& member_of(const json::Value& v, const char* key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto f = v.find(key);
  return f == v.end() ? kNull : *f;
}

// A non-negative whole number, or none.
std::optional<std::uint64_t> count_of(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<double> number_of(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::string> text_of(const json::Value& v, const char* key) {
  const auto& m = member_of(v, key);
  if (m.is_string()) return m.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> model_key(const json::Value& message) {
  auto provider = text_of(message, "providerID");
  auto model = text_of(message, "modelID");
  if (!provider || !model) return std::nullopt;
  return *provider + "/" + *model;
}

// A usable price (US dollars per million tokens): finite and not negative.
std::optional<double> rate_of(const json::Value& v) {
  auto r = number_of(v);
  if (!r || !std::isfinite(*r) || *r < 0) return std::nullopt;
  return r;
}

// The cost of `tokens` of one kind; none when there are tokens and no usable price.
std::optional<double> kind_cost(std::uint64_t tokens, const json::Value& rate) {
  if (tokens == 0) return 0.0;
  auto r = rate_of(rate);
  if (!r) return std::nullopt;
  return *r * static_cast<double>(tokens) / 1'000'000.0;
}

std::optional<TokenCosts> split_cost(const json::Value& message, double cost, const json::Value& tokens,
                                     const CostRates& rates) {
  if (cost == 0) return TokenCosts{0.0, 0.0, 0.0, 0.0};
  auto key = model_key(message);
  if (!key) return std::nullopt;
  auto found = rates.find(*key);
  if (found == rates.end()) return std::nullopt;
  const auto& cache = member_of(tokens, "cache");
  auto input = count_of(member_of(tokens, "input"));
  auto output = count_of(member_of(tokens, "output"));
  auto read = count_of(member_of(cache, "read"));
  auto write = count_of(member_of(cache, "write"));
  const auto& reasoning_v = member_of(tokens, "reasoning");
  auto reasoning = reasoning_v.is_null() ? std::optional<std::uint64_t>(0) : count_of(reasoning_v);
  if (!input || !output || !read || !write || !reasoning) return std::nullopt;
  const auto& r = found->second;
  const auto& rcache = member_of(r, "cache");
  auto in = kind_cost(*input, member_of(r, "input"));
  auto out = kind_cost(sat_add(*output, *reasoning), member_of(r, "output"));
  auto cr = kind_cost(*read, member_of(rcache, "read"));
  auto cw = kind_cost(*write, member_of(rcache, "write"));
  if (!in || !out || !cr || !cw) return std::nullopt;
  if (std::fabs(*in + *out + *cr + *cw - cost) > kCostSlack) return std::nullopt;
  return TokenCosts{in, out, cr, cw};
}

}  // namespace

std::uint64_t map_tokens_total(const json::Value& tokens) {
  if (!tokens.is_object()) return 0;
  const auto& cache = member_of(tokens, "cache");
  std::uint64_t total = 0;
  for (const json::Value* v : {&member_of(tokens, "input"), &member_of(tokens, "output"),
                               &member_of(tokens, "reasoning"), &member_of(cache, "read"), &member_of(cache, "write")})
    total = sat_add(total, count_of(*v).value_or(0));
  return total;
}

void set_token_breakdown(ev::UsageInfo& u, const json::Value& tokens) {
  const auto& cache = member_of(tokens, "cache");
  u.input_tokens = count_of(member_of(tokens, "input")).value_or(0);
  u.output_tokens =
      sat_add(count_of(member_of(tokens, "output")).value_or(0), count_of(member_of(tokens, "reasoning")).value_or(0));
  u.cache_read_tokens = count_of(member_of(cache, "read")).value_or(0);
  u.cache_write_tokens = count_of(member_of(cache, "write")).value_or(0);
  u.reasoning_tokens = count_of(member_of(tokens, "reasoning"));
}

bool CostLedger::update(const json::Value& message, const CostRates& rates) {
  auto id = text_of(message, "id");
  auto cost = number_of(member_of(message, "cost"));
  if (!id || !cost || !std::isfinite(*cost) || *cost < 0) return false;
  const auto& tokens = member_of(message, "tokens");
  const bool has_tokens = message.is_object() && message.contains("tokens");
  const std::uint64_t total = map_tokens_total(tokens);
  // Not reported yet.
  if (*cost == 0 && has_tokens && total == 0) return false;
  Entry entry{*cost, std::nullopt};
  if (has_tokens && total > 0) entry.breakdown = split_cost(message, *cost, tokens, rates);
  auto [at, inserted] = entries_.try_emplace(*id, entry);
  if (inserted) return true;
  if (at->second.cost == entry.cost && at->second.breakdown == entry.breakdown) return false;
  at->second = entry;
  return true;
}

std::optional<TokenCosts> CostLedger::costs(std::optional<double> total) const {
  if (entries_.empty() || !total) return std::nullopt;
  double sum = 0;
  TokenCosts out{0.0, 0.0, 0.0, 0.0};
  for (const auto& [id, e] : entries_) {
    if (!e.breakdown) return std::nullopt;
    sum += e.cost;
    *out.input += *e.breakdown->input;
    *out.output += *e.breakdown->output;
    *out.cache_read += *e.breakdown->cache_read;
    *out.cache_write += *e.breakdown->cache_write;
  }
  if (std::fabs(sum - *total) > kCostSlack) return std::nullopt;
  return out;
}

bool merge_message_context(ev::UsageInfo& u, const json::Value& message, const ContextWindows& windows) {
  auto total = map_tokens_total(member_of(message, "tokens"));
  if (total == 0) return false;
  auto before = u;
  u.context_tokens = total;
  u.context_window.reset();
  if (auto key = model_key(message))
    if (auto f = windows.find(*key); f != windows.end()) u.context_window = f->second;
  return !(before == u);
}

bool merge_session_totals(ev::UsageInfo& u, const json::Value& record) {
  const auto& tokens = member_of(record, "tokens");
  if (!tokens.is_object()) return false;
  auto total = map_tokens_total(tokens);
  if (total == 0) return false;
  auto before = u;
  u.total_tokens = total;
  set_token_breakdown(u, tokens);
  if (auto cost = number_of(member_of(record, "cost"))) {
    u.cost_usd = *cost;
    u.cost_is_estimate = true;
  }
  return !(before == u);
}

bool merge_history_usage(ev::UsageInfo& u, const std::vector<json::Value>& messages, const ContextWindows& windows) {
  std::uint64_t total = 0, input = 0, output = 0, read = 0, write = 0, reasoning = 0;
  double cost = 0;
  bool any_tokens = false, any_cost = false, any_reasoning = false;
  bool every_costed = true, every_reasoned = true;
  ev::UsageInfo scratch;
  for (const auto& element : messages) {
    const json::Value& record = element.is_object() && element.contains("info") ? element["info"] : element;
    if (!record.is_object() || text_of(record, "role") != "assistant") continue;
    const auto& tokens = member_of(record, "tokens");
    const auto& cost_v = member_of(record, "cost");
    if (tokens.is_object()) {
      any_tokens = true;
      auto t = map_tokens_total(tokens);
      total = sat_add(total, t);
      ev::UsageInfo one;
      set_token_breakdown(one, tokens);
      input = sat_add(input, *one.input_tokens);
      output = sat_add(output, *one.output_tokens);
      read = sat_add(read, *one.cache_read_tokens);
      write = sat_add(write, *one.cache_write_tokens);
      if (one.reasoning_tokens) {
        any_reasoning = true;
        reasoning = sat_add(reasoning, *one.reasoning_tokens);
      }
      if (t > 0) {
        if (!cost_v.is_number()) every_costed = false;
        if (!one.reasoning_tokens) every_reasoned = false;
      }
    }
    if (cost_v.is_number()) {
      any_cost = true;
      cost += cost_v.get<double>();
    }
    merge_message_context(scratch, record, windows);
  }
  if (!any_tokens && !any_cost) return false;
  auto before = u;
  u.total_tokens = total;
  if (any_tokens) {
    u.input_tokens = input;
    u.output_tokens = output;
    u.cache_read_tokens = read;
    u.cache_write_tokens = write;
  } else {
    u.input_tokens.reset();
    u.output_tokens.reset();
    u.cache_read_tokens.reset();
    u.cache_write_tokens.reset();
  }
  u.reasoning_tokens = any_reasoning && every_reasoned ? std::optional<std::uint64_t>(reasoning) : std::nullopt;
  if (any_cost && every_costed) {
    u.cost_usd = cost;
    u.cost_is_estimate = true;
  } else {
    u.cost_usd.reset();
    u.cost_is_estimate.reset();
  }
  if (scratch.context_tokens) {
    u.context_tokens = scratch.context_tokens;
    u.context_window = scratch.context_window;
  }
  return !(before == u);
}

}  // namespace qz::adapters::agents::opencode::map
