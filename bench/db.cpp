// Database row operations against the same statements run through the bare SQLite C API (the floor), in
// one run: recording a usage snapshot, and listing 10k sessions. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "protocol/session.hpp"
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

}  // namespace

QZ_BENCH_RATIO_MAIN()
