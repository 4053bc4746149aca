/*
 * Runs SQL against one SQLite handle and turns result codes and mistyped columns into Error
 * values. A connection hands out statements that callers bind, step and read; the first bind or
 * read failure sticks in the statement and comes out through step() or take_error(). Cached
 * statements are lent by a busy flag that the statement's destructor clears, so a statement must
 * be released before its connection moves or closes. The lock waiter and error_from share one
 * record, which lets a busy error say how long was waited. A transaction rolls back on destruction
 * unless it was committed.
 */
#include "core/db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <limits>
#include <unordered_map>

namespace qz::core::db::sql {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// With std::equal_to<> this allows map lookups by string_view, so finding a cached statement
// builds no std::string.
struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// SQLite's busy handler: sleeps with a growing delay until the lock is free or the timeout is spent, and
// remembers how long it waited when it gave up.
struct LockWait {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point started;
  bool gave_up = false;
  std::int64_t waited_ms = 0;
};

// Returning 0 makes SQLite give up with SQLITE_BUSY; any other value makes it try the lock again.
// `count` is the number of earlier calls for the same lock, so 0 starts a new wait and resets the
// clock.
int wait_for_lock(void* arg, int count) {
  auto& w = *static_cast<LockWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    w.started = now;
    w.gave_up = false;
  }
  const std::int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.started).count();
  if (waited >= w.timeout_ms) {
    w.gave_up = true;
    w.waited_ms = waited;
    return 0;
  }
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int delay = kDelays[std::min(count, 11)];
  // The last sleep is cut to the time left. With a 10 ms timeout the sleeps are about 1, 2 and 5
  // ms, then 2 ms instead of the table's 10.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(delay, w.timeout_ms - waited)));
  return 1;
}

// The statement's first words, on one line, to name it in a message.
std::string statement_summary(std::string_view sql) {
  constexpr std::size_t kMax = 60;
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // Leading whitespace leaves `out` empty and is dropped; later runs collapse to one space, so
      // "SELECT\n  1" becomes "SELECT 1".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    if (out.size() >= kMax) {
      out += "...";
      break;
    }
  }
  return out;
}

}  // namespace

Error no_rows_error() { return Error(ErrorKind::not_found, "Query returned no rows"); }

// ---- Stmt ----

Stmt::Stmt(Connection* conn, sqlite3_stmt* stmt, bool* busy_flag) : conn_(conn), stmt_(stmt), busy_flag_(busy_flag) {}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), busy_flag_(o.busy_flag_), error_(std::move(o.error_)) {
  // A null statement turns the source's destructor into a no-op; otherwise the slot would be
  // released, or the statement finalized, twice.
  o.stmt_ = nullptr;
  o.busy_flag_ = nullptr;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  // A borrowed statement goes back to the cache clean: without the reset it could keep a read
  // open, and without the clearing its next user would inherit old parameter values.
  if (busy_flag_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_flag_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Stmt::set_bind_error(int rc) {
  if (rc != SQLITE_OK && !error_) error_ = conn_->error_from(rc);
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // A zero-length text needs a non-null pointer or SQLite binds NULL.
  set_bind_error(sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  set_bind_error(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, std::uint64_t v) {
  // Checked before the cast, which would turn a value such as 2^63 into a negative number.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (!error_)
      error_ = Error("integer " + std::to_string(v) + " of parameter " + std::to_string(i) +
                     " does not fit in a signed 64-bit integer");
    return *this;
  }
  return bind(i, static_cast<std::int64_t>(v));
}

Stmt& Stmt::bind(int i, double v) {
  set_bind_error(sqlite3_bind_double(stmt_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, Blob v) {
  // An empty blob must stay a BLOB, not NULL.
  if (v.bytes.empty()) set_bind_error(sqlite3_bind_zeroblob(stmt_, i, 0));
  else set_bind_error(sqlite3_bind_blob64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  set_bind_error(sqlite3_bind_null(stmt_, i));
  return *this;
}

Result<bool> Stmt::step() {
  // Reports a failed bind, or a column failure left from the previous row, before SQLite runs
  // anything. Taking the error also clears it.
  if (error_) return take_error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const char* sql = sqlite3_sql(stmt_);
  // Built before the reset, since the message belongs to the connection and a later API call may
  // replace it.
  Error e = conn_->error_from(rc, sql ? sql : "");
  sqlite3_reset(stmt_);
  return e;
}

Result<void> Stmt::run() {
  for (;;) {
    QZ_TRY(bool row, step());
    if (!row) return ok();
  }
}

Result<void> Stmt::step_row() {
  QZ_TRY(bool row, step());
  if (!row) return no_rows_error();
  return ok();
}

// True means the column can be read as `type`. False means either a failure, now in error_, or an
// allowed NULL, which leaves error_ empty. After a first failure no further column is examined, so
// its message survives.
bool Stmt::expect_type(int col, int type, bool null_ok) {
  if (error_) return false;
  int t = sqlite3_column_type(stmt_, col);
  if (t == type) return true;
  if (t == SQLITE_NULL && null_ok) return false;
  const char* name = sqlite3_column_name(stmt_, col);
  error_ = Error(ErrorKind::parse, "invalid column type " + std::string(type_name(t)) + " at index " +
                                       std::to_string(col) + " (" + (name ? name : "?") + ")");
  return false;
}

std::string_view Stmt::text_view(int col) {
  if (!expect_type(col, SQLITE_TEXT, false)) return {};
  // The text is fetched before its length, so the byte count is that of the UTF-8 form. Taking the
  // length from SQLite also keeps embedded zero bytes.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string_view> Stmt::opt_text_view(int col) {
  // nullopt stands for both NULL and a failed read; failed() tells them apart.
  if (!expect_type(col, SQLITE_TEXT, true)) return std::nullopt;
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::text(int col) { return std::string(text_view(col)); }

std::optional<std::string> Stmt::opt_text(int col) {
  auto v = opt_text_view(col);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::int64_t Stmt::i64(int col) {
  if (!expect_type(col, SQLITE_INTEGER, false)) return 0;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Stmt::opt_i64(int col) {
  if (!expect_type(col, SQLITE_INTEGER, true)) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::int32_t Stmt::i32(int col) {
  std::int64_t v = i64(col);
  if (error_) return 0;
  // Out-of-range values fail instead of wrapping: 3000000000 would otherwise read as -1294967296.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    const char* name = sqlite3_column_name(stmt_, col);
    error_ = Error(ErrorKind::parse, "integer " + std::to_string(v) + " at index " + std::to_string(col) + " (" +
                                         (name ? name : "?") + ") is out of the 32-bit range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

double Stmt::f64(int col) {
  auto v = opt_f64(col);
  // opt_f64 lets NULL pass silently; this second, strict check records the failure for a required
  // column.
  if (!v && !error_) expect_type(col, SQLITE_FLOAT, false);
  return v.value_or(0.0);
}

std::optional<double> Stmt::opt_f64(int col) {
  if (error_) return std::nullopt;
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  if (!expect_type(col, SQLITE_FLOAT, true)) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

std::vector<std::uint8_t> Stmt::blob(int col) {
  if (!expect_type(col, SQLITE_BLOB, false)) return {};
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite returns a null pointer for a zero-length blob, which is a valid empty result here.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

bool Stmt::is_null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Error Stmt::take_error() {
  // Requires failed() to be true, as the optional is dereferenced unchecked.
  Error e = std::move(*error_);
  error_.reset();
  return e;
}

void Stmt::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

// ---- Connection ----

struct Connection::Cache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  // Map nodes keep their address when the table grows, so the busy pointer held by a live Stmt
  // stays valid while other texts are added. Entries stay until the connection closes.
  std::unordered_map<std::string, Entry, SvHash, std::equal_to<>> map;
  // SQLite keeps this address as the busy handler's argument; moving a Connection moves only the
  // pointer to the Cache, not this record.
  LockWait wait;
};

Result<Connection> Connection::open(const std::string& path) {
  Connection c;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually provides a handle even when opening fails, and it carries the better message;
    // the destructor of `c` closes it.
    Error e = c.db_ ? c.error_from(rc) : Error(sqlite3_errstr(rc));
    return e;
  }
  sqlite3_extended_result_codes(c.db_, 1);
  c.cache_ = std::make_unique<Cache>();
  return c;
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Cached statements are finalized before the handle is closed. If a one-off statement is still
  // alive, sqlite3_close_v2 defers the real close until it is finalized.
  if (cache_)
    for (auto& [_, e] : cache_->map) sqlite3_finalize(e.stmt);
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  auto it = cache_->map.find(sql);
  if (it != cache_->map.end()) {
    // The same text is already being stepped, perhaps by an outer loop; sharing it would reset
    // that loop's position and bindings.
    if (it->second.busy) return prepare_once(sql);
    it->second.busy = true;
    return Stmt(this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return error_from(rc, sql);
  auto [slot, _] = cache_->map.emplace(std::string(sql), Cache::Entry{s, true});
  return Stmt(this, s, &slot->second.busy);
}

Result<Stmt> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return error_from(rc, sql);
  return Stmt(this, s, nullptr);
}

Result<void> Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error_from(rc, sql);
  return ok();
}

Result<void> Connection::set_busy_timeout(int ms) {
  cache_->wait = LockWait{};
  cache_->wait.timeout_ms = ms;
  // Zero or a negative timeout removes the handler, so a held lock fails at once.
  if (int rc = sqlite3_busy_handler(db_, ms > 0 ? wait_for_lock : nullptr, &cache_->wait); rc != SQLITE_OK)
    return error_from(rc);
  return ok();
}

Result<Transaction> Connection::begin() {
  QZ_TRY_VOID(exec("BEGIN IMMEDIATE"));
  return Transaction(this);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Error Connection::last_error() const { return Error(sqlite3_errmsg(db_)); }

Error Connection::error_from(int rc, std::string_view sql) const {
  // The connection's message describes the latest failure when it matches rc; otherwise the code's text.
  const char* msg =
      sqlite3_errcode(db_) == rc || sqlite3_extended_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::other;
  // The low byte is the primary code, so extended ones match too: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) kind = ErrorKind::timeout;
  if ((rc & 0xff) == SQLITE_BUSY && cache_ && cache_->wait.timeout_ms > 0) {
    LockWait& w = cache_->wait;
    std::string text = std::string(msg) + ": ";
    if (w.gave_up)
      text += "another connection held the lock past the " + std::to_string(w.timeout_ms) +
              " ms busy timeout (waited " + std::to_string(w.waited_ms) + " ms)";
    else text += "another connection holds the lock, not waited for because waiting could deadlock";
    // Cleared once reported, so a later busy error for which SQLite never called the handler is
    // not described as a spent timeout.
    w.gave_up = false;
    if (!sql.empty()) text += " (running \"" + statement_summary(sql) + "\")";
    return Error(kind, std::move(text));
  }
  return Error(kind, msg);
}

// ---- Transaction ----

Transaction::~Transaction() {
  // Autocommit is 0 only inside a transaction. SQLite ends some failed transactions by itself, and
  // a second ROLLBACK would then be an error.
  if (conn_ && sqlite3_get_autocommit(conn_->raw()) == 0)
    sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
  Connection* c = conn_;
  // Disarms the destructor before COMMIT runs; from here this method alone handles a failure. It
  // also means one commit per transaction.
  conn_ = nullptr;
  auto r = c->exec("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open, and the next BEGIN
  // on this connection would then fail.
  if (!r.ok() && sqlite3_get_autocommit(c->raw()) == 0) sqlite3_exec(c->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  return r;
}

}  // namespace qz::core::db::sql
