// Messages per second through the collaboration message store against the same statements run through the
// bare SQLite C API on the same kind of file, in one run. One message's life: inserted for its recipient
// under the queue cap (dedupe lookup, inbox count and maximum, change number, insert, read back), then
// claimed by the recipient (queued lookup, change number, move, read back), each in one transaction. Both
// sides decode the same columns into the same records, references parsed from JSON; ratios print at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "support/json/json.hpp"
#include "ratio_main.hpp"

namespace {

namespace db = qz::core::db;
namespace cs = qz::core::db::collab_store;

// One database file held through two connections: `handle` for the store, `raw` for the bare
// statements. Each benchmark makes its own, so neither run sees rows of the other.
struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<db::Db> handle;
  sqlite3* raw = nullptr;

  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-collab-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto file = dir / "qz.sqlite3";
    handle = *db::Db::open(file);
    // Opened without SQLITE_OPEN_CREATE, so the file must already exist: Db::open has to run
    // first. NOMUTEX leaves out SQLite's own locking, so only one thread at a time may use this
    // connection.
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // This setting belongs to a connection, not to the file, so `raw` needs its own.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(raw, 5000);
  }
  ~TempStore() {
    // Both connections go before the directory that holds their file.
    sqlite3_close(raw);
    handle.reset();
    std::filesystem::remove_all(dir);
  }
};

const cs::PeerRef kFrom{"m-1/s-from", "claude", "the sender", "laptop"};
const cs::PeerRef kTo{"m-1/s-to", "codex", "the recipient", "laptop"};

// Ids and request ids follow n (7 gives msg-7 and req-7), so within one store the duplicate lookup
// finds no match. The hash stays the same for every message.
cs::NewMessage nth(std::uint64_t n) {
  cs::NewMessage m;
  m.id = "msg-" + std::to_string(n);
  m.sender_key = "s-from";
  m.sender_ref = kFrom;
  m.sender_session = "s-from";
  m.recipient_ref = kTo;
  m.recipient_session = "s-to";
  m.text = "Please look at the failing test in src/core and tell me what you find. " + std::to_string(n);
  m.request_id = "req-" + std::to_string(n);
  m.payload_hash = "0123456789abcdef0123456789abcdef";
  return m;
}

void Store_ours(benchmark::State& state) {
  TempStore t;
  db::MessageStore store(t.handle);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto m = nth(++n);
    auto in = store.insert_message(m, 100);
    if (!in.ok() || !std::holds_alternative<cs::Inserted>(*in)) state.SkipWithError("insert failed");
    auto claimed = store.claim_queued("s-to", 8, cs::kViaWait);
    // Exactly one: the previous round already claimed its own message. The limit of 8 leaves room
    // for a leftover to show up as a second row.
    if (!claimed.ok() || claimed->size() != 1) state.SkipWithError("claim failed");
    benchmark::DoNotOptimize(claimed);
  }
  // One item is one message inserted and claimed.
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(Store_ours)->Name("MessageThroughStore/ours");

// ---- the peer: the store's statements through the bare API

#define BENCH_COLUMNS                                                                                      \
  "SELECT id, sender_key, sender_ref, sender_session, recipient_ref, recipient_session, text, reply_to, "  \
  "human, hops, state, waiting, reason, recipient_seq, request_id, payload_hash, created_ms, updated_ms, " \
  "update_seq, consumed_via, wait_acked, sender_acked_seq, notify_machine, notify_pending FROM collab_message "

// The statement is kept for the whole run, which the PERSISTENT flag tells SQLite. SQL that does
// not compile aborts; the caller finalizes the result.
sqlite3_stmt* prep(sqlite3* d, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(d, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
  return s;
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the to_text
// result may be passed. Parameter numbers start at 1.
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) bind_text(s, i, *v);
  else sqlite3_bind_null(s, i);
}
std::string col_text(sqlite3_stmt* s, int c) {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length. NULL comes out as an empty string.
  return std::string(p ? p : "", std::size_t(sqlite3_column_bytes(s, c)));
}
// The type is checked first because col_text can't tell NULL from empty text.
std::optional<std::string> col_opt(sqlite3_stmt* s, int c) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return col_text(s, c);
}
// Indexes are positions in the BENCH_COLUMNS list, counted from 0, so the two must change
// together. Needs a statement standing on a row; the texts are copied, so the result outlives the
// reset.
cs::MessageRow read_row(sqlite3_stmt* s) {
  cs::MessageRow m;
  m.id = col_text(s, 0);
  m.sender_key = col_text(s, 1);
  m.sender_ref = *qz::json::from_text<cs::PeerRef>(col_text(s, 2));
  m.sender_session = col_opt(s, 3);
  m.recipient_ref = *qz::json::from_text<cs::PeerRef>(col_text(s, 4));
  m.recipient_session = col_opt(s, 5);
  m.text = col_text(s, 6);
  m.reply_to = col_opt(s, 7);
  m.human = sqlite3_column_int64(s, 8) != 0;
  m.hops = std::uint32_t(sqlite3_column_int64(s, 9));
  m.state = cs::parse_state(col_text(s, 10));
  if (auto w = col_opt(s, 11)) m.waiting = cs::parse_waiting(*w);
  m.reason = col_opt(s, 12);
  m.recipient_seq = sqlite3_column_int64(s, 13);
  m.request_id = col_text(s, 14);
  m.payload_hash = col_text(s, 15);
  m.created_ms = sqlite3_column_int64(s, 16);
  m.updated_ms = sqlite3_column_int64(s, 17);
  m.update_seq = sqlite3_column_int64(s, 18);
  m.consumed_via = col_opt(s, 19);
  m.wait_acked = sqlite3_column_int64(s, 20) != 0;
  m.sender_acked_seq = sqlite3_column_int64(s, 21);
  m.notify_machine = col_opt(s, 22);
  m.notify_pending = sqlite3_column_int64(s, 23) != 0;
  return m;
}
// One above the table's highest number, or 1 when it is empty. Called inside the write
// transaction, so no other writer can take the same number. From an empty table, message 1 is
// inserted with 1 and claimed with 2, message 2 gets 3 and 4.
std::int64_t next_seq(sqlite3_stmt* s) {
  sqlite3_step(s);
  std::int64_t v = sqlite3_column_int64(s, 0) + 1;
  sqlite3_reset(s);
  return v;
}
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Store_peer(benchmark::State& state) {
  TempStore t;
  sqlite3* d = t.raw;
  // All statements are prepared before the loop, so the timed part only binds, steps and resets
  // them.
  sqlite3_stmt* find = prep(d, BENCH_COLUMNS "WHERE (sender_key = ?1 AND request_id = ?2) OR id = ?3");
  // The comparison yields 0 or 1, so SUM counts queued rows; COALESCE covers an inbox with no
  // rows. MAX also spans delivered rows, so a claim does not free its number for reuse.
  sqlite3_stmt* inbox = prep(d, "SELECT COALESCE(SUM(state = 'queued'), 0), COALESCE(MAX(recipient_seq), 0) "
                                "FROM collab_message WHERE recipient_session = ?1");
  sqlite3_stmt* seq = prep(d, "SELECT COALESCE(MAX(update_seq), 0) FROM collab_message");
  // 19 parameters fill 23 columns: ?17 is both times, ?18 both update_seq and sender_acked_seq.
  // Since state is a literal, ?13 is waiting and ?14 recipient_seq.
  sqlite3_stmt* ins =
      prep(d, "INSERT INTO collab_message (id, sender_key, sender, sender_ref, sender_session, recipient, "
              "recipient_ref, recipient_session, text, reply_to, human, hops, state, waiting, reason, "
              "recipient_seq, request_id, payload_hash, created_ms, updated_ms, update_seq, "
              "sender_acked_seq, notify_machine) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
              "?12, 'queued', ?13, NULL, ?14, ?15, ?16, ?17, ?17, ?18, ?18, ?19)");
  sqlite3_stmt* by_id = prep(d, BENCH_COLUMNS "WHERE id = ?1");
  sqlite3_stmt* queued =
      prep(d, BENCH_COLUMNS "WHERE recipient_session = ?1 AND state = 'queued' ORDER BY recipient_seq LIMIT ?2");
  // A NULL ?5 would keep the stored consumed_via.
  sqlite3_stmt* move = prep(d, "UPDATE collab_message SET state = ?2, waiting = ?3, reason = ?4, "
                               "consumed_via = COALESCE(?5, consumed_via), update_seq = ?6, updated_ms = ?7, "
                               "notify_pending = CASE WHEN notify_machine IS NULL THEN 0 ELSE 1 END WHERE id = ?1");
  // The id must exist, as the step's result is not looked at. Inside a transaction this sees the
  // change not yet committed.
  auto reread = [&](const std::string& id) {
    bind_text(by_id, 1, id);
    sqlite3_step(by_id);
    cs::MessageRow r = read_row(by_id);
    sqlite3_reset(by_id);
    return r;
  };
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto m = nth(++n);
    // Insert.
    sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // BEGIN IMMEDIATE has already taken the write lock, so the lookups and the insert that relies
    // on them can't interleave with another writer.
    bind_text(find, 1, m.sender_key);
    bind_text(find, 2, m.request_id);
    bind_text(find, 3, m.id);
    if (sqlite3_step(find) == SQLITE_ROW) state.SkipWithError("duplicate");
    sqlite3_reset(find);
    bind_text(inbox, 1, *m.recipient_session);
    sqlite3_step(inbox);
    // Counted before the insert: 99 queued still lets a message in, 100 does not. Both columns
    // must be read before the reset.
    if (sqlite3_column_int64(inbox, 0) >= 100) state.SkipWithError("full");
    std::int64_t rseq = sqlite3_column_int64(inbox, 1) + 1;
    sqlite3_reset(inbox);
    std::int64_t useq = next_seq(seq);
    std::int64_t at = now_ms();
    bind_text(ins, 1, m.id);
    bind_text(ins, 2, m.sender_key);
    bind_text(ins, 3, m.sender_ref.handle);
    bind_text(ins, 4, qz::json::to_text(m.sender_ref));
    bind_opt(ins, 5, m.sender_session);
    bind_text(ins, 6, m.recipient_ref.handle);
    bind_text(ins, 7, qz::json::to_text(m.recipient_ref));
    bind_opt(ins, 8, m.recipient_session);
    bind_text(ins, 9, m.text);
    bind_opt(ins, 10, m.reply_to);
    sqlite3_bind_int64(ins, 11, m.human ? 1 : 0);
    sqlite3_bind_int64(ins, 12, m.hops);
    sqlite3_bind_null(ins, 13);
    sqlite3_bind_int64(ins, 14, rseq);
    bind_text(ins, 15, m.request_id);
    bind_text(ins, 16, m.payload_hash);
    sqlite3_bind_int64(ins, 17, at);
    sqlite3_bind_int64(ins, 18, useq);
    bind_opt(ins, 19, m.notify_machine);
    if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(ins);
    benchmark::DoNotOptimize(reread(m.id));
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    // Claim.
    sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    bind_text(queued, 1, "s-to");
    sqlite3_bind_int64(queued, 2, 8);
    // Rows are gathered before any is moved, because the update changes the state this query
    // filters on.
    std::vector<cs::MessageRow> rows;
    while (sqlite3_step(queued) == SQLITE_ROW) rows.push_back(read_row(queued));
    sqlite3_reset(queued);
    std::vector<cs::MessageRow> moved;
    for (const auto& r : rows) {
      // Taken per row, after the previous row's update, so each moved message gets its own number.
      std::int64_t s2 = next_seq(seq);
      bind_text(move, 1, r.id);
      sqlite3_bind_text(move, 2, "delivered", -1, SQLITE_STATIC);
      sqlite3_bind_null(move, 3);
      sqlite3_bind_null(move, 4);
      sqlite3_bind_text(move, 5, "wait", -1, SQLITE_STATIC);
      sqlite3_bind_int64(move, 6, s2);
      sqlite3_bind_int64(move, 7, now_ms());
      sqlite3_step(move);
      sqlite3_reset(move);
      moved.push_back(reread(r.id));
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    if (moved.size() != 1) state.SkipWithError("claim failed");
    benchmark::DoNotOptimize(moved);
  }
  // sqlite3_close refuses while statements are open, so they must be finalized before `t` is
  // destroyed.
  for (auto* s : {find, inbox, seq, ins, by_id, queued, move}) sqlite3_finalize(s);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(Store_peer)->Name("MessageThroughStore/peer");

}  // namespace

QZ_BENCH_RATIO_MAIN()
