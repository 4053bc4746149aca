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

#include "core/db/internal.hpp"

namespace qz::core::db {

namespace {

using protocol::usage::TokenCosts;

// Missing means unknown, not zero: none and 0.5 give 0.5, 0.25 and 0.5 give 0.75, and only two
// missing values stay missing.
std::optional<double> merge_sum(std::optional<double> a, std::optional<double> b) {
  if (a && b) return *a + *b;
  return a ? a : b;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself. A sum past the 64-bit limit
  // stays at the limit.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// SQL sums arrive signed and may be NULL; NULL, zero and negative values all become 0.
std::uint64_t clamp_u64(std::optional<std::int64_t> v) { return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0; }

}  // namespace

std::uint8_t UsageTotals::kind_mask() const {
  // An explicit mask wins, even a mask of 0. Without one, a complete breakdown implies all four
  // kinds (15), and otherwise a kind counts as reported when its counter is above zero.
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
  // Taken before anything is added, because kind_mask may fall back on the counters and the
  // completeness flag. If this side is complete and `o` is not, the merged flag is false and the
  // four implied bits would be lost.
  reported_kinds = static_cast<std::uint8_t>(kind_mask() | o.kind_mask());
  tokens += o.tokens;
  input += o.input;
  output += o.output;
  cache_read += o.cache_read;
  cache_write += o.cache_write;
  // Stays empty only while neither side has reported reasoning tokens; a reported 0 makes it 0.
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
  // An unknown side takes the other's answer; when both are known, the sum is complete only if
  // both parts are.
  if (!token_breakdown_complete) token_breakdown_complete = o.token_breakdown_complete;
  else if (o.token_breakdown_complete)
    token_breakdown_complete = *token_breakdown_complete && *o.token_breakdown_complete;
  cost_is_estimate = cost_is_estimate || o.cost_is_estimate;
}

std::optional<TokenCosts> read_token_costs(sql::Stmt& row, int col) {
  // Expects four neighbouring columns from `col` on, in the order input, output, cache read, cache
  // write. Four NULLs give no split at all, which differs from a split of zeros.
  TokenCosts c{row.opt_f64(col), row.opt_f64(col + 1), row.opt_f64(col + 2), row.opt_f64(col + 3)};
  if (!c.input && !c.output && !c.cache_read && !c.cache_write) return std::nullopt;
  return c;
}

namespace {

// The counter of one kind.
std::uint64_t count_of(const UsageTotals& t, std::uint8_t bit) {
  switch (bit) {
    case kKindInput: return t.input;
    case kKindOutput: return t.output;
    case kKindCacheRead: return t.cache_read;
    default: return t.cache_write;
  }
}

// Returns a reference so that loops over kBits can assign a counter. Any bit outside the first
// three cases selects cache_write, so pass only values from kBits.
std::uint64_t& count_of(UsageTotals& t, std::uint8_t bit) {
  switch (bit) {
    case kKindInput: return t.input;
    case kKindOutput: return t.output;
    case kKindCacheRead: return t.cache_read;
    default: return t.cache_write;
  }
}

// `k` is the position in kBits, not the bit itself.
std::optional<double> cost_of(const std::optional<TokenCosts>& c, int k) {
  if (!c) return std::nullopt;
  switch (k) {
    case 0: return c->input;
    case 1: return c->output;
    case 2: return c->cache_read;
    default: return c->cache_write;
  }
}

std::optional<TokenCosts> costs_from(const std::optional<double> (&v)[4]) {
  if (!v[0] && !v[1] && !v[2] && !v[3]) return std::nullopt;
  return TokenCosts{v[0], v[1], v[2], v[3]};
}

// This order is shared by every array indexed with `k`, by cost_of and costs_from, and by the
// names in kind_names; they must change together.
constexpr std::uint8_t kBits[4] = {kKindInput, kKindOutput, kKindCacheRead, kKindCacheWrite};

// The increment of snapshot S over baseline B (none before the chat's first snapshot).
UsageTotals increment(const UsageTotals* B, const UsageTotals& S) {
  // Only an explicit false means the snapshot carries no total; an unset flag counts as a total.
  const bool total_counts = S.tokens_reported != false;
  // Totals are cumulative, so a smaller one means that counting started again. The old baseline is
  // then not subtracted.
  const bool reset = B && total_counts && S.tokens < B->tokens;
  const bool usable = B && !reset;
  const bool epochs_agree = !S.token_costs_epoch || (B && B->token_costs_epoch == S.token_costs_epoch);
  const std::uint8_t s_kinds = S.kind_mask();
  const std::uint8_t b_kinds = B ? B->kind_mask() : 0;

  UsageTotals sample;
  // With a baseline of 100, a snapshot of 150 gives 50, and one of 30 gives 30 because of the
  // reset. A snapshot without a total adds 0.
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
  // A saturating sum stays large on overflow; a wrapped one could slip under the total in the
  // check below.
  for (auto v : inc) sum = sat_add(sum, v);
  std::uint8_t mask;
  // Kinds that exceed the total cannot be its parts, so the split is dropped and the total kept.
  // Say the total goes from 100 to 150, input falls from 100 to 40 and output rises from 0 to 20:
  // the kinds give 40 + 20 = 60, more than 50.
  if (sum > sample.tokens) {
    for (auto& v : inc) v = 0;
    mask = 0;
  } else {
    // With earlier tokens in the baseline, a difference is known only for kinds that both sides
    // reported.
    mask = (usable && B->tokens != 0) ? static_cast<std::uint8_t>(s_kinds & b_kinds) : s_kinds;
  }
  // `sum` still holds the value from before a dropped split, so that case is marked incomplete as
  // well.
  if (sum != sample.tokens) sample.token_breakdown_complete = false;
  else if (total_counts) sample.token_breakdown_complete = S.token_breakdown_complete;
  for (int k = 0; k < 4; ++k) count_of(sample, kBits[k]) = inc[k];

  if (S.cost_usd) {
    // Going from 0.50 to 0.75 adds 0.25. A cost that fell, or one with no earlier cost to
    // subtract, is taken whole.
    if (usable && B->cost_usd && *B->cost_usd <= *S.cost_usd) sample.cost_usd = *S.cost_usd - *B->cost_usd;
    else sample.cost_usd = S.cost_usd;
  }

  if (S.reasoning_tokens) {
    const std::uint64_t r = *S.reasoning_tokens;
    // If the baseline had output but no reasoning count, the increment stays unknown: part of the
    // new figure may belong to output already counted. A count that fell is taken whole.
    if (!usable) sample.reasoning_tokens = r;
    else if (B->reasoning_tokens || B->output == 0)
      sample.reasoning_tokens = (B->reasoning_tokens && r >= *B->reasoning_tokens) ? r - *B->reasoning_tokens : r;
    // Reasoning is treated as part of output. If it rises by 60 while output rises by 40, the
    // figure is dropped rather than stored as more than its whole.
    if (sample.reasoning_tokens && *sample.reasoning_tokens > sample.output) sample.reasoning_tokens.reset();
  }

  if (S.token_costs) {
    std::optional<double> out[4];
    for (int k = 0; k < 4; ++k) {
      const std::optional<double> c = cost_of(S.token_costs, k);
      // Skips missing, NaN, infinite and negative costs, which would spoil the sums.
      if (!c || !std::isfinite(*c) || *c < 0) continue;
      const std::optional<double> b = B ? cost_of(B->token_costs, k) : std::nullopt;
      // Subtraction needs an earlier cost from the same epoch. After an epoch change the new cost
      // is taken whole, as costs of different epochs are not comparable here.
      if (usable && epochs_agree && b) out[k] = *c >= *b ? *c - *b : *c;
      else if (usable && epochs_agree && B->cost_usd && *B->cost_usd > 0)
        continue;  // no per-kind baseline to subtract from while costs already accrued
      else out[k] = c;
    }
    double split = 0;
    for (auto& v : out) split += v.value_or(0.0);
    // The split may exceed the cost only by rounding: in doubles 0.1 + 0.2 comes out slightly
    // above 0.3 and still passes. Beyond that the split is dropped and the cost itself stays.
    if (!(sample.cost_usd && split - *sample.cost_usd > 1e-9))
      sample.token_costs = TokenCosts{out[0], out[1], out[2], out[3]};
  }

  sample.cost_is_estimate = S.cost_is_estimate;
  sample.token_costs_epoch = S.token_costs_epoch;
  sample.tokens_reported = S.tokens_reported;
  sample.reported_kinds = mask;
  return sample;
}

// The baseline after snapshot S: it moves whether or not a sample is stored. A fresh baseline (the first
// snapshot, or a total that fell, which starts the chat's counting again) is S itself; otherwise each value
// S speaks for replaces the old one and the rest stay.
UsageTotals next_baseline(const UsageTotals* B, const UsageTotals& S) {
  const bool total_counts = S.tokens_reported != false;
  // Every use of *B below sits behind this flag or a test of B, since `fresh` is true whenever B
  // is null.
  const bool fresh = !B || (total_counts && S.tokens < B->tokens);
  const std::uint8_t s_kinds = S.kind_mask();

  // A new cost epoch starts every per-kind cost afresh: kinds it leaves out count from zero.
  const bool epoch_differs =
      S.token_costs_epoch && (!B || !B->token_costs_epoch || B->token_costs_epoch != S.token_costs_epoch);
  std::optional<double> costs[4];
  for (int k = 0; k < 4; ++k) {
    costs[k] = cost_of(S.token_costs, k);
    // The stored 0 gives the next snapshot something to subtract from, so a kind first priced
    // later in this epoch counts in full instead of being skipped.
    if (!costs[k] && epoch_differs) costs[k] = 0.0;
    if (!costs[k] && !fresh) costs[k] = cost_of(B->token_costs, k);
  }

  UsageTotals next;
  // A snapshot without a total must not lower the stored one. With 500 kept, a later total of 520
  // adds 20; had it been overwritten by 0, the whole 520 would be counted again.
  next.tokens = (!B || total_counts) ? S.tokens : B->tokens;
  for (std::uint8_t bit : kBits)
    count_of(next, bit) = (fresh || (s_kinds & bit)) ? count_of(S, bit) : count_of(*B, bit);
  // Kinds accumulate until a reset, so a kind missing from one snapshot keeps both its bit and its
  // counter.
  next.reported_kinds = fresh ? s_kinds : static_cast<std::uint8_t>(B->kind_mask() | s_kinds);
  next.token_costs_epoch = S.token_costs_epoch || !B ? S.token_costs_epoch : B->token_costs_epoch;
  next.cost_usd = S.cost_usd || fresh ? S.cost_usd : B->cost_usd;
  next.reasoning_tokens = S.reasoning_tokens || fresh ? S.reasoning_tokens : B->reasoning_tokens;
  next.token_breakdown_complete = (!B || total_counts) ? S.token_breakdown_complete : B->token_breakdown_complete;
  next.token_costs = costs_from(costs);
  return next;
}

// Keeps three states in the column: NULL for unknown, 1 for true and 0 for false.
std::optional<std::int64_t> flag(std::optional<bool> v) {
  if (!v) return std::nullopt;
  return *v ? 1 : 0;
}

Result<std::optional<UsageTotals>> read_baseline(sql::Connection& c, std::string_view session_id) {
  QZ_TRY(auto s, c.prepare("SELECT tokens, input, output, cache_read, cache_write, cost_usd, reasoning_tokens, "
                           "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                           "reported_kinds, token_costs_epoch FROM usage_baseline WHERE session_id = ?1"));
  s.bind(1, session_id);
  // The lambda reads columns by their position in the SELECT. The five counters are required; the
  // rest may be NULL and then stay unset, so unknown does not turn into zero.
  return detail::first(s, [](sql::Stmt& r) {
    UsageTotals b;
    b.tokens = static_cast<std::uint64_t>(r.i64(0));
    b.input = static_cast<std::uint64_t>(r.i64(1));
    b.output = static_cast<std::uint64_t>(r.i64(2));
    b.cache_read = static_cast<std::uint64_t>(r.i64(3));
    b.cache_write = static_cast<std::uint64_t>(r.i64(4));
    b.cost_usd = r.opt_f64(5);
    if (auto v = r.opt_i64(6)) b.reasoning_tokens = clamp_u64(v);
    if (auto v = r.opt_i64(7)) b.token_breakdown_complete = *v != 0;
    b.token_costs = read_token_costs(r, 8);
    // NULL in rows older than the column: kind_mask then judges from the counters.
    if (auto v = r.opt_i64(12)) {
      // The cast alone would turn 256 into 0, a valid-looking mask; fail() makes it a read error
      // instead.
      if (*v < 0 || *v > 255)
        r.fail(Error(ErrorKind::parse, "stored reported_kinds " + std::to_string(*v) + " does not fit in 8 bits"));
      else b.reported_kinds = static_cast<std::uint8_t>(*v);
    }
    b.token_costs_epoch = r.opt_text(13);
    return b;
  });
}

Result<void> write_baseline(sql::Connection& c, std::string_view session_id, const UsageTotals& b) {
  // On conflict every column is overwritten, with NULLs too, so `b` must already hold all that
  // should survive; next_baseline carries the old values over.
  QZ_TRY(auto s, c.prepare("INSERT INTO usage_baseline (session_id, tokens, input, output, cache_read, cache_write, "
                           "reported_kinds, token_costs_epoch, cost_usd, reasoning_tokens, token_breakdown_complete, "
                           "input_cost, output_cost, cache_read_cost, cache_write_cost) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                           "ON CONFLICT(session_id) DO UPDATE SET tokens = excluded.tokens, input = excluded.input, "
                           "output = excluded.output, cache_read = excluded.cache_read, "
                           "cache_write = excluded.cache_write, reported_kinds = excluded.reported_kinds, "
                           "token_costs_epoch = excluded.token_costs_epoch, cost_usd = excluded.cost_usd, "
                           "reasoning_tokens = excluded.reasoning_tokens, "
                           "token_breakdown_complete = excluded.token_breakdown_complete, "
                           "input_cost = excluded.input_cost, output_cost = excluded.output_cost, "
                           "cache_read_cost = excluded.cache_read_cost, cache_write_cost = excluded.cache_write_cost"));
  s.bind(1, session_id).bind(2, b.tokens).bind(3, b.input).bind(4, b.output).bind(5, b.cache_read);
  // Stores the resolved mask, never NULL, so a later read need not infer the kinds from the
  // counters.
  s.bind(6, b.cache_write).bind(7, static_cast<std::int64_t>(b.kind_mask())).bind(8, b.token_costs_epoch);
  s.bind(9, b.cost_usd).bind(10, b.reasoning_tokens).bind(11, flag(b.token_breakdown_complete));
  s.bind(12, cost_of(b.token_costs, 0)).bind(13, cost_of(b.token_costs, 1));
  s.bind(14, cost_of(b.token_costs, 2)).bind(15, cost_of(b.token_costs, 3));
  return s.run();
}

Result<void> insert_sample(sql::Connection& c, std::string_view session_id, std::string_view agent_id,
                           std::string_view project, std::optional<std::string_view> model, std::int64_t ts,
                           const UsageTotals& u) {
  std::optional<std::string_view> model_col;
  // An empty name is stored as NULL, so such samples share one group with those that have no
  // model.
  if (model && !model->empty()) model_col = model;
  QZ_TRY(auto s,
         c.prepare("INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
                   "cache_read, cache_write, cost_usd, cost_is_estimate, reasoning_tokens, "
                   "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                   "reported_kinds, model) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)"));
  s.bind(1, session_id).bind(2, agent_id).bind(3, project).bind(4, ts).bind(5, u.tokens);
  s.bind(6, u.input).bind(7, u.output).bind(8, u.cache_read).bind(9, u.cache_write);
  s.bind(10, u.cost_usd).bind(11, u.cost_is_estimate).bind(12, u.reasoning_tokens);
  s.bind(13, flag(u.token_breakdown_complete));
  s.bind(14, cost_of(u.token_costs, 0)).bind(15, cost_of(u.token_costs, 1));
  s.bind(16, cost_of(u.token_costs, 2)).bind(17, cost_of(u.token_costs, 3));
  // A stored 0 says that no kind is known. The reports guess from the counters only where this
  // column is NULL, so 0 and NULL are not interchangeable.
  s.bind(18, static_cast<std::int64_t>(u.reported_kinds.value_or(0))).bind(19, model_col);
  return s.run();
}

}  // namespace

// Does no database work, so the arithmetic can be run on plain values. An absent baseline is the
// chat's first snapshot.
UsageStep usage_step(const std::optional<UsageTotals>& baseline, const UsageTotals& snapshot) {
  const UsageTotals* B = baseline ? &*baseline : nullptr;
  UsageStep step;
  step.baseline = next_baseline(B, snapshot);
  UsageTotals sample = increment(B, snapshot);
  // A sample exists only if tokens or cost grew. The baseline has moved regardless, so a change in
  // reasoning tokens alone is absorbed and does not return with the next snapshot.
  if (sample.tokens > 0 || (sample.cost_usd && *sample.cost_usd > 0)) step.sample = std::move(sample);
  return step;
}

Result<std::optional<UsageTotals>> UsageStore::record_usage(std::string_view session_id, std::string_view agent_id,
                                                            std::string_view project,
                                                            std::optional<std::string_view> model, std::int64_t ts,
                                                            const UsageTotals& snapshot) {
  std::lock_guard lk(mu_);
  // The write lock is taken before the baseline is read, so no other connection can change it
  // before the new one is written. Any early return below destroys `tx` and undoes both writes,
  // still under the mutex.
  QZ_TRY(auto tx, conn_.begin());
  QZ_TRY(auto baseline, read_baseline(conn_, session_id));
  UsageStep step = usage_step(baseline, snapshot);
  QZ_TRY_VOID(write_baseline(conn_, session_id, step.baseline));
  if (step.sample) QZ_TRY_VOID(insert_sample(conn_, session_id, agent_id, project, model, ts, *step.sample));
  QZ_TRY_VOID(tx.commit());
  // Empty when the snapshot added nothing; otherwise the sample just stored.
  return std::move(step.sample);
}

Result<std::uint64_t> UsageStore::prune_usage(std::int64_t cutoff) {
  std::lock_guard lk(mu_);
  // The cutoff is exclusive: a sample at exactly `cutoff` stays. Baselines are not touched, so
  // later snapshots are still counted as differences and old usage does not come back.
  QZ_TRY(auto s, conn_.prepare("DELETE FROM usage_samples WHERE ts < ?1"));
  s.bind(1, cutoff);
  QZ_TRY_VOID(s.run());
  // Read under the same lock, before another statement on this connection can replace the count.
  return static_cast<std::uint64_t>(conn_.changes());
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
  // With an offset of 3600000 (one hour), ts 84600000 gives 88200000 / 86400000 = 1, then 86400000
  // - 3600000 = 82800000, the local midnight in UTC. The space after the last minus matters: a
  // negative offset written right behind it would form "--", an SQL comment.
  const std::string day_expr = "((u.ts + " + offset + ") / 86400000) * 86400000 - " + offset;

  std::string sql = "SELECT ";
  // A key that is switched off still yields a NULL column, so the reader's indexes 0 to 20 hold
  // for every grouping.
  sql += day ? day_expr : "NULL";
  // Grouping by session also names the chat's agent and project, although they are not grouping
  // keys then; MAX picks a single value for the group.
  sql += agent || session ? ", MAX(u.agent_id)" : ", NULL";
  sql += project || session ? ", MAX(u.project)" : ", NULL";
  sql += session ? ", u.session_id, (SELECT NULLIF(s.title, '') FROM session s WHERE s.id = u.session_id)"
                 : ", NULL, NULL";
  // A sample without a cost cannot mark the sum as estimated. The breakdown is complete only if
  // every sample with tokens says so, with NULL counted as no. The mask takes MAX bit by bit and
  // joins the results: masks 1 and 2 give 3, where a plain MAX would give 2.
  sql += ", SUM(u.tokens), SUM(u.input), SUM(u.output), SUM(u.cache_read), SUM(u.cache_write), "
         "SUM(u.cost_usd), MAX(u.cost_is_estimate * (u.cost_usd IS NOT NULL)), MAX(u.ts), "
         "SUM(u.reasoning_tokens), MIN(CASE WHEN u.tokens > 0 THEN COALESCE(u.token_breakdown_complete, 0) END), "
         "SUM(u.input_cost), SUM(u.output_cost), SUM(u.cache_read_cost), SUM(u.cache_write_cost), "
         "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
         "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | "
         "MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * 8)), ";
  sql += model ? "u.model" : "NULL";
  // The range is half open, so adjoining reports never count a sample twice.
  sql += " FROM usage_samples u WHERE u.ts >= ?1 AND u.ts < ?2";

  std::vector<std::string> keys;
  if (day) keys.push_back(day_expr);
  if (agent) keys.emplace_back("u.agent_id");
  if (project) keys.emplace_back("u.project");
  if (session) keys.emplace_back("u.session_id");
  if (model) keys.emplace_back("u.model");
  // Without keys there is no GROUP BY, and SQLite then returns exactly one row even when no sample
  // matches, with NULL sums.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    sql += k == 0 ? " GROUP BY " : ", ";
    sql += keys[k];
  }
  sql += " ORDER BY SUM(u.tokens) DESC";
  return sql;
}

std::optional<std::vector<std::string>> kind_names(std::optional<std::int64_t> mask) {
  // No mask gives no list, while a mask of 0 gives an empty one. For example, 5 yields input and
  // cache_read.
  if (!mask) return std::nullopt;
  static constexpr const char* kNames[4] = {"input", "output", "cache_read", "cache_write"};
  std::vector<std::string> out;
  for (int k = 0; k < 4; ++k)
    if (*mask & kBits[k]) out.emplace_back(kNames[k]);
  return out;
}

}  // namespace

Result<std::vector<protocol::usage::UsageRow>> UsageStore::usage_summary(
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
        // Read as optional because a sum over no samples is NULL; it becomes 0 here, while the
        // cost below stays unset.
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

Result<std::map<std::string, UsageTotals>> UsageStore::usage_by_session() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare(
             "SELECT session_id, SUM(tokens), SUM(input), SUM(output), SUM(cache_read), SUM(cache_write), "
             "SUM(cost_usd), MAX(cost_is_estimate * (cost_usd IS NOT NULL)), SUM(reasoning_tokens), "
             "MIN(CASE WHEN tokens > 0 THEN COALESCE(token_breakdown_complete, 0) END), "
             "SUM(input_cost), SUM(output_cost), SUM(cache_read_cost), SUM(cache_write_cost), "
             "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
             "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | "
             "MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * 8)) "
             "FROM usage_samples GROUP BY session_id"));
  // The text is fixed, so this statement comes from the cache. The aggregates follow the same
  // rules as in summary_sql, and a change to one belongs in both.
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
                          // Set explicitly, since these sums always carry a real total.
                          t.tokens_reported = true;
                          return std::make_pair(std::move(id), std::move(t));
                        },
                        "summing usage per chat"));
  std::map<std::string, UsageTotals> out;
  // GROUP BY yields each session once, so nothing is overwritten here.
  for (auto& [id, t] : rows) out.insert_or_assign(std::move(id), std::move(t));
  return out;
}

}  // namespace qz::core::db
