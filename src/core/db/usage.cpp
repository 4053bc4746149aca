// Usage history: cumulative snapshots of a chat turned into stored increments, and sums over them.
//
// Invariant: a chat's samples add up to what its harness reported, counted once. The baseline row holds
// the last cumulative values seen; record_usage reads it, stores the difference and moves it, all in one
// transaction, so two snapshots of a chat are applied one after the other.

#include "core/db/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/db/db.hpp"
#include "core/db/internal.hpp"

namespace qz::core::db {

namespace {

using protocol::usage::TokenCosts;

std::optional<double> merge_sum(std::optional<double> a, std::optional<double> b) {
  if (a && b) return *a + *b;
  return a ? a : b;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t clamp_u64(std::optional<std::int64_t> v) { return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0; }

}  // namespace

std::uint8_t UsageTotals::kind_mask() const {
  if (reported_kinds) return *reported_kinds;
  if (token_breakdown_complete == true) return 15;
  std::uint8_t m = 0;
  if (input) m |= kKindInput;
  if (output) m |= kKindOutput;
  if (cache_read) m |= kKindCacheRead;
  if (cache_write) m |= kKindCacheWrite;
  return m;
}

void UsageTotals::add(const UsageTotals& o) {
  reported_kinds = static_cast<std::uint8_t>(kind_mask() | o.kind_mask());
  tokens += o.tokens;
  input += o.input;
  output += o.output;
  cache_read += o.cache_read;
  cache_write += o.cache_write;
  if (o.reasoning_tokens) reasoning_tokens = reasoning_tokens.value_or(0) + *o.reasoning_tokens;
  cost_usd = merge_sum(cost_usd, o.cost_usd);
  if (o.token_costs) {
    TokenCosts c = token_costs.value_or(TokenCosts{});
    c.input = merge_sum(c.input, o.token_costs->input);
    c.output = merge_sum(c.output, o.token_costs->output);
    c.cache_read = merge_sum(c.cache_read, o.token_costs->cache_read);
    c.cache_write = merge_sum(c.cache_write, o.token_costs->cache_write);
    token_costs = c;
  }
  if (!token_breakdown_complete)
    token_breakdown_complete = o.token_breakdown_complete;
  else if (o.token_breakdown_complete)
    token_breakdown_complete = *token_breakdown_complete && *o.token_breakdown_complete;
  cost_is_estimate = cost_is_estimate || o.cost_is_estimate;
}

std::optional<TokenCosts> read_token_costs(sql::Stmt& row, int col) {
  TokenCosts c{row.opt_f64(col), row.opt_f64(col + 1), row.opt_f64(col + 2), row.opt_f64(col + 3)};
  if (!c.input && !c.output && !c.cache_read && !c.cache_write) return std::nullopt;
  return c;
}

namespace {

struct Baseline {
  UsageTotals t;
  std::optional<std::uint8_t> stored_kinds;  // the column as stored (NULL in rows older than it)
};

Result<std::optional<Baseline>> read_baseline(sql::Connection& c, std::string_view session_id) {
  QZ_TRY(auto s, c.prepare(
                     "SELECT tokens, input, output, cache_read, cache_write, cost_usd, reasoning_tokens, "
                     "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                     "reported_kinds, token_costs_epoch FROM usage_baseline WHERE session_id = ?1"));
  s.bind(1, session_id);
  return detail::first(s, [](sql::Stmt& r) {
    Baseline b;
    b.t.tokens = static_cast<std::uint64_t>(r.i64(0));
    b.t.input = static_cast<std::uint64_t>(r.i64(1));
    b.t.output = static_cast<std::uint64_t>(r.i64(2));
    b.t.cache_read = static_cast<std::uint64_t>(r.i64(3));
    b.t.cache_write = static_cast<std::uint64_t>(r.i64(4));
    b.t.cost_usd = r.opt_f64(5);
    if (auto v = r.opt_i64(6)) b.t.reasoning_tokens = clamp_u64(v);
    if (auto v = r.opt_i64(7)) b.t.token_breakdown_complete = *v != 0;
    b.t.token_costs = read_token_costs(r, 8);
    if (auto v = r.opt_i64(12)) {
      if (*v < 0 || *v > 255)
        r.fail(Error(ErrorKind::parse, "stored reported_kinds " + std::to_string(*v) + " does not fit in 8 bits"));
      else
        b.stored_kinds = static_cast<std::uint8_t>(*v);
    }
    b.t.reported_kinds = b.stored_kinds;
    b.t.token_costs_epoch = r.opt_text(13);
    return b;
  });
}

// The counter of one kind.
std::uint64_t count_of(const UsageTotals& t, std::uint8_t bit) {
  switch (bit) {
    case kKindInput: return t.input;
    case kKindOutput: return t.output;
    case kKindCacheRead: return t.cache_read;
    default: return t.cache_write;
  }
}

std::optional<double> cost_of(const std::optional<TokenCosts>& c, int k) {
  if (!c) return std::nullopt;
  switch (k) {
    case 0: return c->input;
    case 1: return c->output;
    case 2: return c->cache_read;
    default: return c->cache_write;
  }
}

constexpr std::uint8_t kBits[4] = {kKindInput, kKindOutput, kKindCacheRead, kKindCacheWrite};

}  // namespace

Result<std::optional<UsageTotals>> Db::record_usage(std::string_view session_id, std::string_view agent_id,
                                                    std::string_view project, std::optional<std::string_view> model,
                                                    std::int64_t ts, const UsageTotals& S) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  QZ_TRY(auto base, read_baseline(conn_, session_id));
  const UsageTotals* B = base ? &base->t : nullptr;

  const bool total_counts = S.tokens_reported != false;
  const bool reset = B && total_counts && S.tokens < B->tokens;
  const bool usable = B && !reset;
  const bool epochs_agree = !S.token_costs_epoch || (B && B->token_costs_epoch == S.token_costs_epoch);
  const std::uint8_t s_kinds = S.kind_mask();
  const std::uint8_t b_kinds = B ? B->kind_mask() : 0;

  UsageTotals sample;
  sample.tokens = !total_counts ? 0 : usable ? S.tokens - B->tokens : S.tokens;

  std::uint64_t inc[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t bit = kBits[k];
    const std::uint64_t s = count_of(S, bit);
    if (!(s_kinds & bit)) continue;
    if (!usable) {
      inc[k] = s;
    } else if (B->tokens == 0 || (b_kinds & bit)) {
      const std::uint64_t b = count_of(*B, bit);
      inc[k] = s >= b ? s - b : s;  // a kind counter that fell started again
    }
    // Otherwise a kind the baseline never saw while it had a total is not counted on first sight.
  }
  std::uint64_t sum = 0;
  for (auto v : inc) sum = sat_add(sum, v);
  std::uint8_t mask;
  if (sum > sample.tokens) {
    for (auto& v : inc) v = 0;
    mask = 0;
  } else {
    mask = (usable && B->tokens != 0) ? static_cast<std::uint8_t>(s_kinds & b_kinds) : s_kinds;
  }
  if (sum != sample.tokens)
    sample.token_breakdown_complete = false;
  else if (total_counts)
    sample.token_breakdown_complete = S.token_breakdown_complete;
  sample.input = inc[0];
  sample.output = inc[1];
  sample.cache_read = inc[2];
  sample.cache_write = inc[3];

  if (S.cost_usd) {
    if (usable && B->cost_usd && *B->cost_usd <= *S.cost_usd)
      sample.cost_usd = *S.cost_usd - *B->cost_usd;
    else
      sample.cost_usd = S.cost_usd;
  }

  if (S.reasoning_tokens) {
    const std::uint64_t r = *S.reasoning_tokens;
    if (!usable)
      sample.reasoning_tokens = r;
    else if (B->reasoning_tokens || B->output == 0)
      sample.reasoning_tokens = (B->reasoning_tokens && r >= *B->reasoning_tokens) ? r - *B->reasoning_tokens : r;
    if (sample.reasoning_tokens && *sample.reasoning_tokens > sample.output) sample.reasoning_tokens.reset();
  }

  if (S.token_costs) {
    std::optional<double> out[4];
    for (int k = 0; k < 4; ++k) {
      const std::optional<double> c = cost_of(S.token_costs, k);
      if (!c || !std::isfinite(*c) || *c < 0) continue;
      const std::optional<double> b = B ? cost_of(B->token_costs, k) : std::nullopt;
      if (usable && epochs_agree && b)
        out[k] = *c >= *b ? *c - *b : *c;
      else if (usable && epochs_agree && B->cost_usd && *B->cost_usd > 0)
        continue;  // no per-kind baseline to subtract from while costs already accrued
      else
        out[k] = c;
    }
    TokenCosts tc{out[0], out[1], out[2], out[3]};
    double split = 0;
    for (auto& v : out) split += v.value_or(0.0);
    if (!(sample.cost_usd && split - *sample.cost_usd > 1e-9)) sample.token_costs = tc;
  }

  sample.cost_is_estimate = S.cost_is_estimate;
  sample.token_costs_epoch = S.token_costs_epoch;
  sample.tokens_reported = S.tokens_reported;
  sample.reported_kinds = mask;

  // The baseline moves whether or not a sample is written.
  {
    const bool epoch_differs = S.token_costs_epoch && (!B || !B->token_costs_epoch || B->token_costs_epoch != S.token_costs_epoch);
    std::optional<double> v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = cost_of(S.token_costs, k);
      if (!v[k] && epoch_differs) v[k] = 0.0;
    }
    std::optional<std::int64_t> tbc;
    if (S.token_breakdown_complete) tbc = *S.token_breakdown_complete ? 1 : 0;
    QZ_TRY(auto s, conn_.prepare(
                       "INSERT INTO usage_baseline (session_id, tokens, input, output, cache_read, cache_write, "
                       "reported_kinds, token_costs_epoch, cost_usd, reasoning_tokens, token_breakdown_complete, "
                       "input_cost, output_cost, cache_read_cost, cache_write_cost) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                       "ON CONFLICT(session_id) DO UPDATE SET "
                       "tokens = CASE WHEN ?16 THEN excluded.tokens ELSE tokens END, "
                       "input = CASE WHEN ?17 OR (?7 & 1) THEN excluded.input ELSE input END, "
                       "output = CASE WHEN ?17 OR (?7 & 2) THEN excluded.output ELSE output END, "
                       "cache_read = CASE WHEN ?17 OR (?7 & 4) THEN excluded.cache_read ELSE cache_read END, "
                       "cache_write = CASE WHEN ?17 OR (?7 & 8) THEN excluded.cache_write ELSE cache_write END, "
                       "reported_kinds = CASE WHEN ?17 THEN excluded.reported_kinds "
                       "ELSE COALESCE(reported_kinds, ?18) | excluded.reported_kinds END, "
                       "token_costs_epoch = COALESCE(excluded.token_costs_epoch, token_costs_epoch), "
                       "cost_usd = CASE WHEN ?17 THEN excluded.cost_usd ELSE COALESCE(excluded.cost_usd, cost_usd) END, "
                       "reasoning_tokens = CASE WHEN ?17 THEN excluded.reasoning_tokens "
                       "ELSE COALESCE(excluded.reasoning_tokens, reasoning_tokens) END, "
                       "token_breakdown_complete = CASE WHEN ?16 THEN excluded.token_breakdown_complete "
                       "ELSE token_breakdown_complete END, "
                       "input_cost = CASE WHEN ?17 THEN excluded.input_cost ELSE COALESCE(excluded.input_cost, input_cost) END, "
                       "output_cost = CASE WHEN ?17 THEN excluded.output_cost ELSE COALESCE(excluded.output_cost, output_cost) END, "
                       "cache_read_cost = CASE WHEN ?17 THEN excluded.cache_read_cost "
                       "ELSE COALESCE(excluded.cache_read_cost, cache_read_cost) END, "
                       "cache_write_cost = CASE WHEN ?17 THEN excluded.cache_write_cost "
                       "ELSE COALESCE(excluded.cache_write_cost, cache_write_cost) END"));
    s.bind(1, session_id).bind(2, S.tokens).bind(3, S.input).bind(4, S.output).bind(5, S.cache_read);
    s.bind(6, S.cache_write).bind(7, static_cast<std::int64_t>(s_kinds)).bind(8, S.token_costs_epoch);
    s.bind(9, S.cost_usd).bind(10, S.reasoning_tokens).bind(11, tbc);
    s.bind(12, v[0]).bind(13, v[1]).bind(14, v[2]).bind(15, v[3]);
    s.bind(16, total_counts).bind(17, reset).bind(18, static_cast<std::int64_t>(b_kinds));
    QZ_TRY_VOID(s.run());
  }

  const bool worth_a_row = sample.tokens > 0 || (sample.cost_usd && *sample.cost_usd > 0);
  if (worth_a_row) {
    std::optional<std::int64_t> tbc;
    if (sample.token_breakdown_complete) tbc = *sample.token_breakdown_complete ? 1 : 0;
    std::optional<std::string_view> model_col;
    if (model && !model->empty()) model_col = model;
    QZ_TRY(auto s, conn_.prepare(
                       "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
                       "cache_read, cache_write, cost_usd, cost_is_estimate, reasoning_tokens, "
                       "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                       "reported_kinds, model) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)"));
    s.bind(1, session_id).bind(2, agent_id).bind(3, project).bind(4, ts).bind(5, sample.tokens);
    s.bind(6, sample.input).bind(7, sample.output).bind(8, sample.cache_read).bind(9, sample.cache_write);
    s.bind(10, sample.cost_usd).bind(11, sample.cost_is_estimate).bind(12, sample.reasoning_tokens).bind(13, tbc);
    s.bind(14, cost_of(sample.token_costs, 0)).bind(15, cost_of(sample.token_costs, 1));
    s.bind(16, cost_of(sample.token_costs, 2)).bind(17, cost_of(sample.token_costs, 3));
    s.bind(18, static_cast<std::int64_t>(mask)).bind(19, model_col);
    QZ_TRY_VOID(s.run());
  }
  QZ_TRY_VOID(tx.commit());
  if (!worth_a_row) return std::optional<UsageTotals>{};
  return std::optional<UsageTotals>(std::move(sample));
}

Result<void> Db::prune_usage(std::int64_t cutoff) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("DELETE FROM usage_samples WHERE ts < ?1"));
  s.bind(1, cutoff);
  return s.run();
}

namespace {

std::optional<std::uint8_t> kinds_from(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v & 15);
}

}  // namespace

namespace {

// The statement of a report: fixed columns, with the grouping keys switched on or off.
std::string summary_sql(const std::vector<protocol::usage::UsageGroup>& group_by, std::int32_t utc_offset_min) {
  using protocol::usage::UsageGroup;
  auto has = [&](UsageGroup g) { return std::find(group_by.begin(), group_by.end(), g) != group_by.end(); };
  const bool day = has(UsageGroup::day), agent = has(UsageGroup::agent), project = has(UsageGroup::project);
  const bool session = has(UsageGroup::session), model = has(UsageGroup::model);

  // Local day start as a UTC instant; the offset is an integer, so writing it into the text is safe.
  const std::string offset = std::to_string(static_cast<std::int64_t>(utc_offset_min) * 60000);
  const std::string day_expr = "((u.ts + " + offset + ") / 86400000) * 86400000 - " + offset;

  std::string sql = "SELECT ";
  sql += day ? day_expr : "NULL";
  sql += agent || session ? ", MAX(u.agent_id)" : ", NULL";
  sql += project || session ? ", MAX(u.project)" : ", NULL";
  sql += session ? ", u.session_id, (SELECT NULLIF(s.title, '') FROM session s WHERE s.id = u.session_id)"
                 : ", NULL, NULL";
  sql +=
      ", SUM(u.tokens), SUM(u.input), SUM(u.output), SUM(u.cache_read), SUM(u.cache_write), "
      "SUM(u.cost_usd), MAX(u.cost_is_estimate * (u.cost_usd IS NOT NULL)), MAX(u.ts), "
      "SUM(u.reasoning_tokens), MIN(CASE WHEN u.tokens > 0 THEN COALESCE(u.token_breakdown_complete, 0) END), "
      "SUM(u.input_cost), SUM(u.output_cost), SUM(u.cache_read_cost), SUM(u.cache_write_cost), "
      "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
      "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | "
      "MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * 8)), ";
  sql += model ? "u.model" : "NULL";
  sql += " FROM usage_samples u WHERE u.ts >= ?1 AND u.ts < ?2";

  std::vector<std::string> keys;
  if (day) keys.push_back(day_expr);
  if (agent) keys.emplace_back("u.agent_id");
  if (project) keys.emplace_back("u.project");
  if (session) keys.emplace_back("u.session_id");
  if (model) keys.emplace_back("u.model");
  for (std::size_t k = 0; k < keys.size(); ++k) {
    sql += k == 0 ? " GROUP BY " : ", ";
    sql += keys[k];
  }
  sql += " ORDER BY SUM(u.tokens) DESC";
  return sql;
}

std::optional<std::vector<std::string>> kind_names(std::optional<std::int64_t> mask) {
  if (!mask) return std::nullopt;
  static constexpr const char* kNames[4] = {"input", "output", "cache_read", "cache_write"};
  std::vector<std::string> out;
  for (int k = 0; k < 4; ++k)
    if (*mask & kBits[k]) out.emplace_back(kNames[k]);
  return out;
}

}  // namespace

Result<std::vector<protocol::usage::UsageRow>> Db::usage_summary(
    std::int64_t from, std::int64_t to, const std::vector<protocol::usage::UsageGroup>& group_by,
    std::int32_t utc_offset_min) {
  std::lock_guard lk(mu_);
  // Built per call (the offset is in the text): kept out of the statement cache.
  QZ_TRY(auto s, conn_.prepare_once(summary_sql(group_by, utc_offset_min)));
  s.bind(1, from).bind(2, to);
  return detail::collect(
      s,
      [](sql::Stmt& r) {
        protocol::usage::UsageRow row;
        if (auto v = r.opt_i64(0)) row.day_ms = clamp_u64(v);
        row.agent_id = r.opt_text(1);
        row.project = r.opt_text(2);
        row.session_id = r.opt_text(3);
        row.title = r.opt_text(4);
        row.tokens = clamp_u64(r.opt_i64(5));
        row.input = clamp_u64(r.opt_i64(6));
        row.output = clamp_u64(r.opt_i64(7));
        row.cache_read = clamp_u64(r.opt_i64(8));
        row.cache_write = clamp_u64(r.opt_i64(9));
        row.cost_usd = r.opt_f64(10);
        row.cost_is_estimate = r.opt_i64(11).value_or(0) != 0;
        row.last_ms = clamp_u64(r.opt_i64(12));
        if (auto v = r.opt_i64(13)) row.reasoning_tokens = clamp_u64(v);
        if (auto v = r.opt_i64(14)) row.token_breakdown_complete = *v != 0;
        row.token_costs = read_token_costs(r, 15);
        row.token_kinds_reported = kind_names(r.opt_i64(19));
        row.model = r.opt_text(20);
        return row;
      },
      "summing usage");
}

Result<std::map<std::string, UsageTotals>> Db::usage_by_session() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(
                     "SELECT session_id, SUM(tokens), SUM(input), SUM(output), SUM(cache_read), SUM(cache_write), "
                     "SUM(cost_usd), MAX(cost_is_estimate * (cost_usd IS NOT NULL)), SUM(reasoning_tokens), "
                     "MIN(CASE WHEN tokens > 0 THEN COALESCE(token_breakdown_complete, 0) END), "
                     "SUM(input_cost), SUM(output_cost), SUM(cache_read_cost), SUM(cache_write_cost), "
                     "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
                     "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | "
                     "MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * 8)) "
                     "FROM usage_samples GROUP BY session_id"));
  QZ_TRY(auto rows, detail::collect(
                        s,
                        [](sql::Stmt& r) {
                          UsageTotals t;
                          std::string id = r.text(0);
                          t.tokens = clamp_u64(r.opt_i64(1));
                          t.input = clamp_u64(r.opt_i64(2));
                          t.output = clamp_u64(r.opt_i64(3));
                          t.cache_read = clamp_u64(r.opt_i64(4));
                          t.cache_write = clamp_u64(r.opt_i64(5));
                          t.cost_usd = r.opt_f64(6);
                          t.cost_is_estimate = r.opt_i64(7).value_or(0) != 0;
                          if (auto v = r.opt_i64(8)) t.reasoning_tokens = clamp_u64(v);
                          if (auto v = r.opt_i64(9)) t.token_breakdown_complete = *v != 0;
                          t.token_costs = read_token_costs(r, 10);
                          t.reported_kinds = kinds_from(r.opt_i64(14));
                          t.tokens_reported = true;
                          return std::make_pair(std::move(id), std::move(t));
                        },
                        "summing usage per chat"));
  std::map<std::string, UsageTotals> out;
  for (auto& [id, t] : rows) out.insert_or_assign(std::move(id), std::move(t));
  return out;
}

}  // namespace qz::core::db
