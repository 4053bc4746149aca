#pragma once
// A thin RAII layer over the SQLite C API: one connection with a cache of prepared statements, statements
// that reset themselves when released, strict typed column reads, and a transaction guard that rolls back
// unless committed.
//
// Column reads are strict where SQLite would convert silently: NULL in a required column, text in an
// integer column and an integer outside the field's width all fail the row. Readers keep the first failure
// (sticky), so a row reader reads every column and checks once at the end.
//
// A Connection is not thread-safe: its owner serialises every use (the database handle's mutex).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qz::core::db::sql {

// Bytes to bind as a BLOB (std::string binds as TEXT).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// The error SQLite reports for a step that yields no row where one was required.
Error no_rows_error();

class Connection;

// A prepared statement borrowed from the connection (or owned, for one-off texts). Releasing it resets it
// and clears its bindings. Binds keep the first failure, which step() then returns.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::int32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  // Values above the signed 64-bit range fail (SQLite has no unsigned integers).
  Stmt& bind(int i, std::uint64_t v);
  Stmt& bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::uint16_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, Blob v);
  Stmt& bind(int i, std::nullptr_t);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }

  // true: a row is ready to read; false: the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Steps once and requires a row (else the no-rows error).
  Result<void> step_row();

  // Strict column reads of the current row; the first failure sticks (see failed()/take_error()).
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  // The same reads viewing the row's bytes, valid until the next step, reset or release: nothing copied.
  std::string_view text_view(int col);
  std::optional<std::string_view> opt_text_view(int col);
  std::int64_t i64(int col);
  std::optional<std::int64_t> opt_i64(int col);
  std::int32_t i32(int col);
  double f64(int col);  // REAL, or INTEGER taken as a number
  std::optional<double> opt_f64(int col);
  std::vector<std::uint8_t> blob(int col);
  bool is_null(int col);

  bool failed() const { return error_.has_value(); }
  Error take_error();
  // Fails the read with a message of the caller's.
  void fail(Error e);

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Stmt(Connection* conn, sqlite3_stmt* stmt, bool* busy_flag);

  bool expect_type(int col, int type, bool null_ok);
  void set_bind_error(int rc);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* busy_flag_;  // cache slot marker, null for an owned statement
  std::optional<Error> error_;
};

class Transaction;

class Connection {
 public:
  // Opens with SQLITE_OPEN_READWRITE|CREATE|URI|NOMUTEX.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // A statement from the cache (prepared once per text, persistent). A text whose cached statement is in
  // use gets a fresh one.
  Result<Stmt> prepare(std::string_view sql);
  // A statement prepared for this use only (texts built at run time).
  Result<Stmt> prepare_once(std::string_view sql);
  // Runs a batch of statements without results.
  Result<void> exec(const char* sql);

  // BEGIN IMMEDIATE: the write lock is taken up front, so a transaction that reads before it writes can
  // never meet a stale snapshot (SQLITE_BUSY_SNAPSHOT) from the other connection's commit; a busy writer
  // elsewhere is waited for up to the busy timeout instead.
  Result<Transaction> begin();

  // How long a statement waits for a lock another connection holds before it fails. Set it before any other
  // statement: even switching a fresh file to WAL waits on a second opener. SQLite does not wait where
  // waiting could deadlock (a reader upgrading to a writer while another does the same); such a failure
  // says so.
  Result<void> set_busy_timeout(int ms);

  std::int64_t changes() const;
  Error last_error() const;
  // The error of a failed call; `sql` names the statement that ran. A lock still held by another connection
  // when the busy timeout ran out says so, with the wait and the statement.
  Error error_from(int rc, std::string_view sql = {}) const;
  sqlite3* raw() const { return db_; }

 private:
  Connection() = default;
  // Finalizes the cached statements and closes the handle; leaves an empty connection.
  void close() noexcept;
  struct Cache;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;  // also holds the lock waiter's state, at a fixed address
};

// Rolls back in its destructor unless committed.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // A failed commit is rolled back.
  Result<void> commit();

 private:
  friend class Connection;
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace qz::core::db::sql
