// Database row operations against the same statements run through the bare SQLite C API (the floor), in
// one run: recording a usage snapshot, listing 10k sessions, and usage reports over 90 days of samples.
// Each peer runs our exact statements and decodes the same columns into the same records; ratios are
// printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "protocol/issues.hpp"
#include "protocol/session.hpp"
#include "protocol/usage.hpp"
#include "support/json/json.hpp"
#include "ratio_main.hpp"
#include "core/db/sessions.hpp"
#include "core/db/usage.hpp"

namespace {

namespace db = qz::core::db;

// Scratch database that lives for one benchmark run, open through two connections to the same
// file: handle for our stores and raw for the bare API. Rows committed through one are visible to
// the other, so fixtures can be filled through either. Each benchmark function builds its own, so
// no rows carry over from one run to the next.
struct TempDb {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::shared_ptr<db::Db> handle;
  sqlite3* raw = nullptr;

  TempDb() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-db-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir / "qz.sqlite3";
    // This open has to come first. The raw connection below is opened without SQLITE_OPEN_CREATE,
    // so it needs an existing file, and nothing in this benchmark creates the tables its
    // statements use.
    handle = *db::Db::open(file);
    // NOMUTEX drops SQLite's per-connection locking, so raw must not be used by two threads at
    // once.
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // synchronous and the busy timeout belong to a connection, not to the file, so they have to be
    // set on raw itself. The timeout makes raw wait up to five seconds for a lock held by the
    // other connection instead of failing at once with SQLITE_BUSY.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(raw, 5000);
  }
  ~TempDb() {
    // Both connections are closed before the directory is removed. sqlite3_close refuses with
    // SQLITE_BUSY while prepared statements remain, which is why the peers finalize theirs before
    // their TempDb goes out of scope.
    sqlite3_close(raw);
    handle.reset();
    std::filesystem::remove_all(dir);
  }
};

// Prepares a statement that the caller must finalize. PERSISTENT tells SQLite that the statement
// will be kept and reused many times. Failure aborts the whole process, because SQL that no longer
// matches the schema leaves nothing to compare.
sqlite3_stmt* prep(sqlite3* d, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(d, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
  return s;
}

// ---- record_usage ----
// The peer runs the three statements of record_usage (read the baseline, write the moved baseline, insert
// the sample) with the same binds and decodes the same 14 baseline columns through the bare API; both sides
// compute the step with the same pure function, so the ratio is the cost of our statement layer.

db::UsageTotals usage_snapshot(std::uint64_t n) {
  // Running totals that grow with n, with input and output adding up to tokens: n = 3 gives 300
  // tokens, 180 input, 120 output and a cost of 0.03. The fields left alone keep their defaults.
  db::UsageTotals s;
  s.tokens = n * 100;
  s.input = n * 60;
  s.output = n * 40;
  s.cost_usd = double(n) * 0.01;
  return s;
}

void Usage_ours(benchmark::State& state) {
  TempDb t;
  // Also serves as the sample timestamp, so time moves forward by one per call.
  std::uint64_t n = 0;
  qz::core::db::UsageStore usage(t.handle);
  for (auto _ : state) {
    ++n;
    // n % 50 rotates through 50 sessions. The first 50 calls meet a session with no baseline, and
    // later ones find the baseline from 50 calls earlier: s-1 is seen at n = 1 with 100 tokens and
    // again at n = 51 with 5100, a growth of 5000.
    auto r = usage.record_usage("s-" + std::to_string(n % 50), "claude", "/repo", "opus", std::int64_t(n),
                                usage_snapshot(n));
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(Usage_ours)->Name("RecordUsage/ours");

// The bind_opt overloads store an empty optional as SQL NULL, which keeps "not reported" distinct
// from a stored zero, false or empty string.
void bind_opt(sqlite3_stmt* s, int i, const std::optional<double>& v) {
  if (v) sqlite3_bind_double(s, i, *v);
  else sqlite3_bind_null(s, i);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::uint64_t>& v) {
  // SQLite integers are signed 64-bit, so a value above the int64 maximum would be stored as a
  // negative number.
  if (v) sqlite3_bind_int64(s, i, std::int64_t(*v));
  else sqlite3_bind_null(s, i);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<bool>& v) {
  if (v) sqlite3_bind_int64(s, i, *v ? 1 : 0);
  else sqlite3_bind_null(s, i);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  // The explicit length keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite copy the text,
  // so the string may change or die before the step.
  if (v) sqlite3_bind_text(s, i, v->data(), int(v->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, i);
}
std::optional<double> col_f(sqlite3_stmt* s, int c) {
  // The type is checked first because sqlite3_column_double turns NULL into 0.0, which could not
  // be told from a real zero. The next two readers do the same for their types.
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, c);
}
std::optional<std::int64_t> col_i(sqlite3_stmt* s, int c) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, c);
}
std::optional<std::string> col_t(sqlite3_stmt* s, int c) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  // The text is fetched before its byte count, since fetching may convert the value and the count
  // must describe the converted form. An empty string comes back as an empty string, and only NULL
  // gives nullopt.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
  return std::string(p ? p : "", std::size_t(sqlite3_column_bytes(s, c)));
}
// Fills four consecutive parameters starting at first, in the order input, output, cache read,
// cache write. With first = 12 it covers ?12 to ?15. A missing cost record binds four NULLs, the
// form that the reading side turns back into no record.
void bind_costs(sqlite3_stmt* s, int first, const std::optional<qz::protocol::usage::TokenCosts>& c) {
  bind_opt(s, first, c ? c->input : std::nullopt);
  bind_opt(s, first + 1, c ? c->output : std::nullopt);
  bind_opt(s, first + 2, c ? c->cache_read : std::nullopt);
  bind_opt(s, first + 3, c ? c->cache_write : std::nullopt);
}

void Usage_peer(benchmark::State& state) {
  TempDb t;
  sqlite3* d = t.raw;
  // The decoding below goes by position, so this column order must stay in step with the indexes 0
  // to 13.
  sqlite3_stmt* sel = prep(d, "SELECT tokens, input, output, cache_read, cache_write, cost_usd, reasoning_tokens, "
                              "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                              "reported_kinds, token_costs_epoch FROM usage_baseline WHERE session_id = ?1");
  // The conflict clause needs a unique session_id, so there is at most one baseline per session
  // and one step of the select is enough. The parameter order differs from the select: the kind
  // mask and the epoch are ?7 and ?8 here but columns 12 and 13 there.
  sqlite3_stmt* up =
      prep(d, "INSERT INTO usage_baseline (session_id, tokens, input, output, cache_read, cache_write, "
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
              "cache_read_cost = excluded.cache_read_cost, cache_write_cost = excluded.cache_write_cost");
  sqlite3_stmt* ins =
      prep(d, "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
              "cache_read, cache_write, cost_usd, cost_is_estimate, reasoning_tokens, "
              "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
              "reported_kinds, model) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string sid = "s-" + std::to_string(n % 50);
    // IMMEDIATE takes the write lock before the baseline is read, so no other writer can change it
    // between the read and the two writes that depend on it.
    sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(sel, 1, sid.data(), int(sid.size()), SQLITE_TRANSIENT);
    // Stays empty when the session has no row yet, which usage_step receives as "no earlier
    // baseline".
    std::optional<db::UsageTotals> base;
    if (sqlite3_step(sel) == SQLITE_ROW) {
      db::UsageTotals b;
      b.tokens = std::uint64_t(sqlite3_column_int64(sel, 0));
      b.input = std::uint64_t(sqlite3_column_int64(sel, 1));
      b.output = std::uint64_t(sqlite3_column_int64(sel, 2));
      b.cache_read = std::uint64_t(sqlite3_column_int64(sel, 3));
      b.cache_write = std::uint64_t(sqlite3_column_int64(sel, 4));
      b.cost_usd = col_f(sel, 5);
      // A negative stored count becomes 0, while NULL leaves the field unset.
      if (auto v = col_i(sel, 6)) b.reasoning_tokens = *v > 0 ? std::uint64_t(*v) : 0;
      if (auto v = col_i(sel, 7)) b.token_breakdown_complete = *v != 0;
      qz::protocol::usage::TokenCosts c{col_f(sel, 8), col_f(sel, 9), col_f(sel, 10), col_f(sel, 11)};
      // Four NULL columns mean that no cost record was stored, so token_costs is set only when at
      // least one of them has a value.
      if (c.input || c.output || c.cache_read || c.cache_write) b.token_costs = c;
      if (auto v = col_i(sel, 12)) b.reported_kinds = std::uint8_t(*v);
      b.token_costs_epoch = col_t(sel, 13);
      base = std::move(b);
    }
    // The reset ends the read and allows the session id to be bound again on the next pass, as
    // binding to a statement that is still running fails. The values in base are copies and
    // outlive it.
    sqlite3_reset(sel);
    // Pure computation: from the old baseline and the new totals it yields the baseline to store
    // and, optionally, a sample to insert.
    const db::UsageStep step = db::usage_step(base, usage_snapshot(n));
    const db::UsageTotals& b = step.baseline;
    sqlite3_bind_text(up, 1, sid.data(), int(sid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 2, std::int64_t(b.tokens));
    sqlite3_bind_int64(up, 3, std::int64_t(b.input));
    sqlite3_bind_int64(up, 4, std::int64_t(b.output));
    sqlite3_bind_int64(up, 5, std::int64_t(b.cache_read));
    sqlite3_bind_int64(up, 6, std::int64_t(b.cache_write));
    sqlite3_bind_int64(up, 7, b.kind_mask());
    bind_opt(up, 8, b.token_costs_epoch);
    bind_opt(up, 9, b.cost_usd);
    bind_opt(up, 10, b.reasoning_tokens);
    bind_opt(up, 11, b.token_breakdown_complete);
    bind_costs(up, 12, b.token_costs);
    // The baseline is written on every pass, whether or not the step produced a sample.
    if (sqlite3_step(up) != SQLITE_DONE) state.SkipWithError("baseline write failed");
    sqlite3_reset(up);
    // An empty sample skips the insert, and the transaction then commits the baseline alone.
    if (const auto& u = step.sample) {
      sqlite3_bind_text(ins, 1, sid.data(), int(sid.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, "claude", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, "/repo", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, std::int64_t(n));
      sqlite3_bind_int64(ins, 5, std::int64_t(u->tokens));
      sqlite3_bind_int64(ins, 6, std::int64_t(u->input));
      sqlite3_bind_int64(ins, 7, std::int64_t(u->output));
      sqlite3_bind_int64(ins, 8, std::int64_t(u->cache_read));
      sqlite3_bind_int64(ins, 9, std::int64_t(u->cache_write));
      bind_opt(ins, 10, u->cost_usd);
      sqlite3_bind_int64(ins, 11, u->cost_is_estimate ? 1 : 0);
      bind_opt(ins, 12, u->reasoning_tokens);
      bind_opt(ins, 13, u->token_breakdown_complete);
      // Takes ?14 to ?17, so the kind mask that follows is ?18 and the model ?19.
      bind_costs(ins, 14, u->token_costs);
      sqlite3_bind_int64(ins, 18, u->reported_kinds.value_or(0));
      sqlite3_bind_text(ins, 19, "opus", -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("sample insert failed");
      sqlite3_reset(ins);
    }
    // Commits once per snapshot, so the cost of a transaction is part of what is timed.
    if (sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(step);
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(up);
  sqlite3_finalize(ins);
}
BENCHMARK(Usage_peer)->Name("RecordUsage/peer");

// ---- listing 10k sessions ----
// The peer runs the same statement and decodes all 23 columns into the same record, with the same
// conversions.

constexpr int kSessions = 10000;

// Stores the sessions through our own store, spread over 20 workspaces so that the join has shared
// rows to find. Creation times rise by 1 ms per session, which gives the listing's ORDER BY
// distinct keys.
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
    (void)qz::core::db::SessionStore(t.handle).upsert_session(m);
  }
  // In WAL mode this moves the fixture into the main database file and empties the log, so the
  // timed reads do not have to look pages up in a long log.
  sqlite3_exec(t.raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void List_ours(benchmark::State& state) {
  TempDb t;
  fill_sessions(t);
  qz::core::db::SessionStore sessions(t.handle);
  for (auto _ : state) {
    auto r = sessions.list_sessions();
    // The full count is checked so that a listing that drops or filters rows cannot pass as a fast
    // one.
    if (!r.ok() || r->size() != kSessions) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
  // Makes the reported rate sessions per second rather than listings per second.
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kSessions);
}
BENCHMARK(List_ours)->Name("ListSessions10k/ours")->Unit(benchmark::kMillisecond);

void List_peer(benchmark::State& state) {
  using qz::protocol::session::SessionMeta;
  TempDb t;
  fill_sessions(t);
  sqlite3_stmt* s =
      prep(t.raw,
           "SELECT s.id, w.host_id, w.path, s.harness, s.title, s.state, s.model, s.branch, s.created_at, s.last_seq, "
           "s.archived_at, (SELECT COUNT(*) FROM approval a WHERE a.session_id = s.id AND a.status = 'pending'), "
           "s.approval_mode, s.agent, s.hidden_at, s.pinned_at, s.last_seen_seq, s.limit_wait, s.issue, s.parent_ref, "
           "s.effort, s.reviewed_seq, s.account FROM session s JOIN workspace w ON w.id = s.workspace_id "
           "ORDER BY s.created_at");
  // For columns read as plain strings. NULL yields a null pointer and zero bytes, which becomes an
  // empty string.
  auto text = [&](int c) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    return std::string(p ? p : "", std::size_t(sqlite3_column_bytes(s, c)));
  };
  // Keeps NULL apart from 0, which matters for fields such as last_seen_seq where 0 is a possible
  // value.
  auto opt_u64 = [&](int c) -> std::optional<std::uint64_t> {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
    return std::uint64_t(sqlite3_column_int64(s, c));
  };
  for (auto _ : state) {
    // Built anew on each pass without reserving, so growing the vector and allocating the strings
    // are part of the timed work.
    std::vector<SessionMeta> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      SessionMeta m;
      m.id = text(0);
      m.host_id = text(1);
      m.workspace_path = text(2);
      auto harness = qz::protocol::ids::harness_from_str(text(3));
      // A harness name that does not parse falls back to codex instead of dropping the row.
      m.harness = harness.ok() ? *harness : qz::protocol::ids::Harness::codex;
      m.title = text(4);
      const std::string st = text(5);
      // Any text other than the two named states, including an empty one, reads as idle.
      m.state = st == "running"           ? qz::protocol::ids::SessionState::running
                : st == "requires_action" ? qz::protocol::ids::SessionState::requires_action
                                          : qz::protocol::ids::SessionState::idle;
      m.model = col_t(s, 6);
      m.branch = col_t(s, 7);
      m.created_at_ms = std::uint64_t(sqlite3_column_int64(s, 8));
      // The statement selects no activity or prompt time, so both start from the creation time.
      m.last_activity_ms = m.created_at_ms;
      m.last_prompt_ms = m.created_at_ms;
      m.last_seq = std::uint64_t(sqlite3_column_int64(s, 9));
      // Only the presence of the archive time is kept, not the time itself.
      m.archived = sqlite3_column_type(s, 10) != SQLITE_NULL;
      m.pending_approvals = std::uint32_t(sqlite3_column_int64(s, 11));
      m.approval_mode = col_t(s, 12).value_or(qz::protocol::session::default_approval_mode());
      m.agent = col_t(s, 13);
      m.hidden_at = opt_u64(14);
      m.pinned_at = opt_u64(15);
      m.last_seen_seq = opt_u64(16);
      if (auto v = col_t(s, 17)) m.limit_wait = qz::protocol::usage::read_stored_limit_wait(*v);
      if (auto v = col_t(s, 18)) m.issue = qz::protocol::issues::read_stored_issue(*v);
      if (auto v = col_t(s, 19)) {
        // Parent references are stored as JSON. Text that fails to parse leaves parent unset, and
        // the session is still listed.
        auto p = qz::json::from_text<qz::protocol::session::ParentRef>(*v);
        if (p.ok()) m.parent = std::move(p).value();
      }
      m.effort = col_t(s, 20);
      m.reviewed_seq = opt_u64(21);
      m.account = col_t(s, 22);
      out.push_back(std::move(m));
    }
    // Rewinds the finished statement so that the next pass runs the query from the start.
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
// 40 shares no factor with the 3 models, so session (i % 40) and model (i % 3) meet in all 120
// combinations. That is the row count expected from the report by session and model, and changing
// either number changes it.
constexpr int kChats = 40;
// Divides the day exactly: 86400000 / 288 = 300000 ms. Over 90 days this makes 25920 samples.
constexpr int kSamplesPerDay = 288;  // one every five minutes

// The sessions go in through our store before raw opens its transaction; otherwise the two
// connections would compete for the write lock.
void fill_samples(TempDb& t) {
  for (int c = 0; c < kChats; ++c) {
    qz::protocol::session::SessionMeta m;
    m.id = "s-" + std::to_string(c);
    m.host_id = "local";
    m.workspace_path = "/work/repo" + std::to_string(c % 5);
    m.title = "chat " + std::to_string(c);
    (void)qz::core::db::SessionStore(t.handle).upsert_session(m);
  }
  static const char* kAgents[] = {"claude", "codex", "opencode"};
  static const char* kModels[] = {"opus", "sonnet", "gpt-5"};
  // One transaction around all the inserts avoids a commit for each of the 25920 rows.
  sqlite3_exec(t.raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins =
      prep(t.raw, "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, "
                  "cache_read, cache_write, cost_usd, cost_is_estimate, reasoning_tokens, "
                  "token_breakdown_complete, input_cost, output_cost, cache_read_cost, cache_write_cost, "
                  "reported_kinds, model) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, 0, NULL, 1, ?10, "
                  "?11, NULL, NULL, 7, ?12)");
  for (int i = 0; i < 90 * kSamplesPerDay; ++i) {
    const int c = i % kChats;
    const std::string sid = "s-" + std::to_string(c), project = "/work/repo" + std::to_string(c % 5);
    sqlite3_bind_text(ins, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC is enough here because the names are literals that live as long as the
    // program, while sid and project die at the end of each pass and must be copied. The agent
    // depends only on the session, so MAX(agent_id) within a session has just one value to choose
    // from.
    sqlite3_bind_text(ins, 2, kAgents[c % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, kStart + std::int64_t(i) * (kDayMs / kSamplesPerDay));
    // The parts add up to the total: 600 input + (300 + i % 700) output + 100 cache read. For i =
    // 701 that is 600 + 301 + 100 = 1001. The two part costs likewise add up to 0.01.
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
  // Runs after the commit, since a checkpoint cannot run inside an open write transaction.
  sqlite3_exec(t.raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

using qz::protocol::usage::UsageGroup;
using qz::protocol::usage::UsageRow;

// One report shape, run by both sides. Our side builds its query from groups and the peer runs
// sql, so the two must describe the same grouping. rows is the exact count both check. By day it
// is 91, not 90: the samples start at 02:00 local time, so the first local day holds 264 of them,
// 89 full days follow, and the last holds the remaining 24.
struct Report {
  const char* name;
  std::vector<UsageGroup> groups;
  // The day key shifts to local time, cuts to a whole day and shifts back: 1704067200000 gives
  // 1704060000000, local midnight at 22:00 UTC the evening before. SQLite has no bitwise OR
  // aggregate, so the kind mask takes a MAX per bit and joins the four. The MIN over
  // token_breakdown_complete ignores samples without tokens and counts NULL as 0, so one
  // incomplete sample marks the whole group incomplete.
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
  qz::core::db::UsageStore usage(t.handle);
  for (auto _ : state) {
    // The last argument is the UTC offset in minutes: 120 × 60000 = 7200000 ms, the constant in
    // the peer's day expression. It is unrelated to the 120 rows of the second report.
    auto r = usage.usage_summary(kStart, kStart + 90 * kDayMs, rep.groups, 120);
    if (!r.ok() || r->size() != rep.rows) {
      state.SkipWithError(r.ok() ? ("rows: " + std::to_string(r->size())).c_str() : r.error().to_string().c_str());
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed to stop.
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts samples scanned, not rows returned, so the rates of both reports are on the same scale.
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
  // NULL reads as 0 and negative values are raised to 0, so a sum can never wrap into a huge
  // unsigned number.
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
    // The upper bound is exclusive. The last sample lies five minutes before it, so all 25920 fall
    // inside the range.
    sqlite3_bind_int64(s, 2, kStart + 90 * kDayMs);
    while (sqlite3_step(s) == SQLITE_ROW) {
      UsageRow r;
      // NULL in the report by session and model, which leaves day_ms unset. The text columns 1 to
      // 4 and 20 are the ones that are NULL in the report by day.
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
      // NULL means that no sample in the group had tokens, so the field stays unset rather than
      // becoming false.
      if (sqlite3_column_type(s, 14) != SQLITE_NULL) r.token_breakdown_complete = sqlite3_column_int64(s, 14) != 0;
      qz::protocol::usage::TokenCosts c{opt_f(15), opt_f(16), opt_f(17), opt_f(18)};
      if (c.input || c.output || c.cache_read || c.cache_write) r.token_costs = c;
      if (sqlite3_column_type(s, 19) != SQLITE_NULL) {
        static const char* kNames[] = {"input", "output", "cache_read", "cache_write"};
        const auto mask = sqlite3_column_int64(s, 19);
        std::vector<std::string> names;
        // Bit k selects kNames[k], so a mask of 7 gives input, output and cache_read. A mask of 0
        // still sets an empty list, which differs from the unset field that NULL leaves.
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

// Registers an ours and a peer benchmark for each report during static initialization, before main
// runs. It must stay below kReports, because objects in one source file are initialized in order
// and the loop would otherwise read an array that is not yet built.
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
