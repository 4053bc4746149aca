// Database row operations against the same statements run through the bare SQLite C API (the floor), in
// one run: recording a usage snapshot, listing 10k sessions, and usage reports over 90 days of samples.
// Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "protocol/session.hpp"
#include "protocol/usage.hpp"
#include "ratio_main.hpp"

namespace {

namespace db = qz::core::db;

struct TempDb {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::shared_ptr<db::Db> handle;
  sqlite3* raw = nullptr;

  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-db-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir / "qz.sqlite3";
    handle = *db::Db::open(file);
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(raw, 5000);
  }
  ~TempDb() {
    sqlite3_close(raw);
    handle.reset();
    std::filesystem::remove_all(dir);
  }
};

sqlite3_stmt* prep(sqlite3* d, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(d, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
  return s;
}

// ---- record_usage ----

void Usage_ours(benchmark::State& state) {
  TempDb t;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    db::UsageTotals s;
    s.tokens = n * 100;
    s.input = n * 60;
    s.output = n * 40;
    s.cost_usd = double(n) * 0.01;
    auto r = t.handle->record_usage("s-" + std::to_string(n % 50), "claude", "/repo", "opus", std::int64_t(n), s);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(Usage_ours)->Name("RecordUsage/ours");

void Usage_peer(benchmark::State& state) {
  TempDb t;
  sqlite3* d = t.raw;
  sqlite3_stmt* sel = prep(d,
                           "SELECT tokens, input, output, cache_read, cache_write, cost_usd, reasoning_tokens, "
                           "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                           "reported_kinds, token_costs_epoch FROM usage_baseline WHERE session_id = ?1");
  sqlite3_stmt* up = prep(d,
                          "INSERT INTO usage_baseline (session_id, tokens, input, output, cache_read, cache_write, "
                          "reported_kinds, cost_usd) VALUES (?1, ?2, ?3, ?4, 0, 0, 3, ?5) "
                          "ON CONFLICT(session_id) DO UPDATE SET tokens = excluded.tokens, input = excluded.input, "
                          "output = excluded.output, cost_usd = excluded.cost_usd");
  sqlite3_stmt* ins = prep(d,
                           "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
                           "cache_read, cache_write, cost_usd, cost_is_estimate, reported_kinds, model) "
                           "VALUES (?1, 'claude', '/repo', ?2, ?3, ?4, ?5, 0, 0, ?6, 0, 3, 'opus')");
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string sid = "s-" + std::to_string(n % 50);
    sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(sel, 1, sid.c_str(), int(sid.size()), SQLITE_TRANSIENT);
    std::int64_t bt = 0, bi = 0, bo = 0;
    double bc = 0;
    if (sqlite3_step(sel) == SQLITE_ROW) {
      bt = sqlite3_column_int64(sel, 0);
      bi = sqlite3_column_int64(sel, 1);
      bo = sqlite3_column_int64(sel, 2);
      bc = sqlite3_column_double(sel, 5);
    }
    sqlite3_reset(sel);
    std::int64_t tok = std::int64_t(n * 100), in = std::int64_t(n * 60), out = std::int64_t(n * 40);
    double cost = double(n) * 0.01;
    sqlite3_bind_text(up, 1, sid.c_str(), int(sid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 2, tok);
    sqlite3_bind_int64(up, 3, in);
    sqlite3_bind_int64(up, 4, out);
    sqlite3_bind_double(up, 5, cost);
    sqlite3_step(up);
    sqlite3_reset(up);
    sqlite3_bind_text(ins, 1, sid.c_str(), int(sid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, std::int64_t(n));
    sqlite3_bind_int64(ins, 3, tok - bt);
    sqlite3_bind_int64(ins, 4, in - bi);
    sqlite3_bind_int64(ins, 5, out - bo);
    sqlite3_bind_double(ins, 6, cost - bc);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(up);
  sqlite3_finalize(ins);
}
BENCHMARK(Usage_peer)->Name("RecordUsage/peer");

// ---- listing 10k sessions ----

constexpr int kSessions = 10000;

void fill_sessions(TempDb& t) {
  for (int i = 0; i < kSessions; ++i) {
    qz::protocol::session::SessionMeta m;
    m.id = "s-" + std::to_string(i);
    m.host_id = "local";
    m.workspace_path = "/work/repo" + std::to_string(i % 20);
    m.title = "a chat about something " + std::to_string(i);
    m.model = "opus";
    m.branch = "main";
    m.created_at_ms = 1700000000000ull + std::uint64_t(i);
    m.last_seq = std::uint64_t(i);
    (void)t.handle->upsert_session(m);
  }
  sqlite3_exec(t.raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void List_ours(benchmark::State& state) {
  TempDb t;
  fill_sessions(t);
  for (auto _ : state) {
    auto r = t.handle->list_sessions();
    if (!r.ok() || r->size() != kSessions) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kSessions);
}
BENCHMARK(List_ours)->Name("ListSessions10k/ours")->Unit(benchmark::kMillisecond);

void List_peer(benchmark::State& state) {
  TempDb t;
  fill_sessions(t);
  sqlite3_stmt* s = prep(
      t.raw,
      "SELECT s.id, w.host_id, w.path, s.harness, s.title, s.state, s.model, s.branch, s.created_at, s.last_seq, "
      "s.archived_at, (SELECT COUNT(*) FROM approval a WHERE a.session_id = s.id AND a.status = 'pending'), "
      "s.approval_mode, s.agent, s.hidden_at, s.pinned_at, s.last_seen_seq, s.limit_wait, s.issue, s.parent_ref, "
      "s.effort, s.reviewed_seq, s.account FROM session s JOIN workspace w ON w.id = s.workspace_id "
      "ORDER BY s.created_at");
  auto text = [&](int c) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    return std::string(p ? p : "", std::size_t(sqlite3_column_bytes(s, c)));
  };
  for (auto _ : state) {
    std::vector<qz::protocol::session::SessionMeta> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      qz::protocol::session::SessionMeta m;
      m.id = text(0);
      m.host_id = text(1);
      m.workspace_path = text(2);
      m.title = text(4);
      if (sqlite3_column_type(s, 6) != SQLITE_NULL) m.model = text(6);
      if (sqlite3_column_type(s, 7) != SQLITE_NULL) m.branch = text(7);
      m.created_at_ms = std::uint64_t(sqlite3_column_int64(s, 8));
      m.last_seq = std::uint64_t(sqlite3_column_int64(s, 9));
      m.pending_approvals = std::uint32_t(sqlite3_column_int64(s, 11));
      if (sqlite3_column_type(s, 12) != SQLITE_NULL) m.approval_mode = text(12);
      out.push_back(std::move(m));
    }
    sqlite3_reset(s);
    if (out.size() != kSessions) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kSessions);
}
BENCHMARK(List_peer)->Name("ListSessions10k/peer")->Unit(benchmark::kMillisecond);

// ---- usage reports over 90 days ----

constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kStart = 1704067200000;  // 2024-01-01 00:00 UTC
constexpr int kChats = 40;
constexpr int kSamplesPerDay = 288;  // one every five minutes

void fill_samples(TempDb& t) {
  for (int c = 0; c < kChats; ++c) {
    qz::protocol::session::SessionMeta m;
    m.id = "s-" + std::to_string(c);
    m.host_id = "local";
    m.workspace_path = "/work/repo" + std::to_string(c % 5);
    m.title = "chat " + std::to_string(c);
    (void)t.handle->upsert_session(m);
  }
  static const char* kAgents[] = {"claude", "codex", "opencode"};
  static const char* kModels[] = {"opus", "sonnet", "gpt-5"};
  sqlite3_exec(t.raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = prep(t.raw,
                           "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
                           "cache_read, cache_write, cost_usd, cost_is_estimate, reasoning_tokens, "
                           "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                           "reported_kinds, model) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, 0, NULL, 1, ?10, "
                           "?11, NULL, NULL, 7, ?12)");
  for (int i = 0; i < 90 * kSamplesPerDay; ++i) {
    const int c = i % kChats;
    const std::string sid = "s-" + std::to_string(c), project = "/work/repo" + std::to_string(c % 5);
    sqlite3_bind_text(ins, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, kAgents[c % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, kStart + std::int64_t(i) * (kDayMs / kSamplesPerDay));
    sqlite3_bind_int64(ins, 5, 1000 + i % 700);
    sqlite3_bind_int64(ins, 6, 600);
    sqlite3_bind_int64(ins, 7, 300 + i % 700);
    sqlite3_bind_int64(ins, 8, 100);
    sqlite3_bind_double(ins, 9, 0.01);
    sqlite3_bind_double(ins, 10, 0.006);
    sqlite3_bind_double(ins, 11, 0.004);
    sqlite3_bind_text(ins, 12, kModels[i % 3], -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(t.raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(t.raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

using qz::protocol::usage::UsageGroup;
using qz::protocol::usage::UsageRow;

struct Report {
  const char* name;
  std::vector<UsageGroup> groups;
  const char* sql;  // the same statement, written out, for the peer
  std::size_t rows;
};

// UTC+2, over the whole 90 days.
const Report kReports[] = {
    {"ByDay",
     {UsageGroup::day},
     "SELECT ((u.ts + 7200000) / 86400000) * 86400000 - 7200000, NULL, NULL, NULL, NULL, SUM(u.tokens), "
     "SUM(u.input), SUM(u.output), SUM(u.cache_read), SUM(u.cache_write), SUM(u.cost_usd), "
     "MAX(u.cost_is_estimate * (u.cost_usd IS NOT NULL)), MAX(u.ts), SUM(u.reasoning_tokens), "
     "MIN(CASE WHEN u.tokens > 0 THEN COALESCE(u.token_breakdown_complete, 0) END), SUM(u.input_cost), "
     "SUM(u.output_cost), SUM(u.cache_read_cost), SUM(u.cache_write_cost), "
     "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
     "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * "
     "8)), NULL FROM usage_samples u WHERE u.ts >= ?1 AND u.ts < ?2 GROUP BY ((u.ts + 7200000) / 86400000) * "
     "86400000 - 7200000 ORDER BY SUM(u.tokens) DESC",
     91},
    {"BySessionAndModel",
     {UsageGroup::session, UsageGroup::model},
     "SELECT NULL, MAX(u.agent_id), MAX(u.project), u.session_id, (SELECT NULLIF(s.title, '') FROM session s WHERE "
     "s.id = u.session_id), SUM(u.tokens), SUM(u.input), SUM(u.output), SUM(u.cache_read), SUM(u.cache_write), "
     "SUM(u.cost_usd), MAX(u.cost_is_estimate * (u.cost_usd IS NOT NULL)), MAX(u.ts), SUM(u.reasoning_tokens), "
     "MIN(CASE WHEN u.tokens > 0 THEN COALESCE(u.token_breakdown_complete, 0) END), SUM(u.input_cost), "
     "SUM(u.output_cost), SUM(u.cache_read_cost), SUM(u.cache_write_cost), "
     "MAX(COALESCE(reported_kinds & 1, input > 0)) | MAX(COALESCE(reported_kinds & 2, (output > 0) * 2)) | "
     "MAX(COALESCE(reported_kinds & 4, (cache_read > 0) * 4)) | MAX(COALESCE(reported_kinds & 8, (cache_write > 0) * "
     "8)), u.model FROM usage_samples u WHERE u.ts >= ?1 AND u.ts < ?2 GROUP BY u.session_id, u.model "
     "ORDER BY SUM(u.tokens) DESC",
     120},
};

void Summary_ours(benchmark::State& state, const Report& rep) {
  TempDb t;
  fill_samples(t);
  for (auto _ : state) {
    auto r = t.handle->usage_summary(kStart, kStart + 90 * kDayMs, rep.groups, 120);
    if (!r.ok() || r->size() != rep.rows) {
      state.SkipWithError(r.ok() ? ("rows: " + std::to_string(r->size())).c_str() : r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 90 * kSamplesPerDay);
}

void Summary_peer(benchmark::State& state, const Report& rep) {
  TempDb t;
  fill_samples(t);
  sqlite3_stmt* s = prep(t.raw, rep.sql);
  auto opt_text = [&](int c) -> std::optional<std::string> {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    return std::string(p, std::size_t(sqlite3_column_bytes(s, c)));
  };
  auto u64 = [&](int c) {
    auto v = sqlite3_column_int64(s, c);
    return v > 0 ? std::uint64_t(v) : 0;
  };
  auto opt_f = [&](int c) -> std::optional<double> {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, c);
  };
  for (auto _ : state) {
    std::vector<UsageRow> out;
    sqlite3_bind_int64(s, 1, kStart);
    sqlite3_bind_int64(s, 2, kStart + 90 * kDayMs);
    while (sqlite3_step(s) == SQLITE_ROW) {
      UsageRow r;
      if (sqlite3_column_type(s, 0) != SQLITE_NULL) r.day_ms = u64(0);
      r.agent_id = opt_text(1);
      r.project = opt_text(2);
      r.session_id = opt_text(3);
      r.title = opt_text(4);
      r.tokens = u64(5);
      r.input = u64(6);
      r.output = u64(7);
      r.cache_read = u64(8);
      r.cache_write = u64(9);
      r.cost_usd = opt_f(10);
      r.cost_is_estimate = sqlite3_column_int64(s, 11) != 0;
      r.last_ms = u64(12);
      if (sqlite3_column_type(s, 13) != SQLITE_NULL) r.reasoning_tokens = u64(13);
      if (sqlite3_column_type(s, 14) != SQLITE_NULL) r.token_breakdown_complete = sqlite3_column_int64(s, 14) != 0;
      qz::protocol::usage::TokenCosts c{opt_f(15), opt_f(16), opt_f(17), opt_f(18)};
      if (c.input || c.output || c.cache_read || c.cache_write) r.token_costs = c;
      if (sqlite3_column_type(s, 19) != SQLITE_NULL) {
        static const char* kNames[] = {"input", "output", "cache_read", "cache_write"};
        const auto mask = sqlite3_column_int64(s, 19);
        std::vector<std::string> names;
        for (int k = 0; k < 4; ++k)
          if (mask & (1 << k)) names.emplace_back(kNames[k]);
        r.token_kinds_reported = std::move(names);
      }
      r.model = opt_text(20);
      out.push_back(std::move(r));
    }
    sqlite3_reset(s);
    if (out.size() != rep.rows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 90 * kSamplesPerDay);
}

[[maybe_unused]] const bool kSummaryRegistered = [] {
  for (const Report& rep : kReports) {
    benchmark::RegisterBenchmark((std::string("UsageSummary90d") + rep.name + "/ours").c_str(), Summary_ours, rep)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("UsageSummary90d") + rep.name + "/peer").c_str(), Summary_peer, rep)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

QZ_BENCH_RATIO_MAIN()
