#include "core/db/db.hpp"
#include "core/db/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>

#include "sys/fs.hpp"

namespace qz::core::db {

namespace {

// The pragma answers the mode now in force; one it could not change is answered, not failed.
Result<void> try_enable_wal(sql::Connection& conn) {
  QZ_TRY(auto q, conn.prepare_once("PRAGMA journal_mode=WAL"));
  QZ_TRY_VOID(q.step_row());
  std::string mode = q.text(0);
  if (q.failed()) return q.take_error();
  if (mode != "wal") return Error(ErrorKind::io, "the journal mode stayed " + mode);
  return ok();
}

// Two openers of a fresh file both read its header, then both ask to write it; SQLite fails one of them
// at once rather than let them wait on each other. That one tries again until the busy timeout is spent.
Result<void> enable_wal(sql::Connection& conn, std::chrono::milliseconds busy_timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto r = try_enable_wal(conn);
    if (r.ok() || r.error().kind() != ErrorKind::timeout) return r;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= busy_timeout) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      return Error(ErrorKind::timeout, "database is locked: another connection held the lock past the " +
                                           std::to_string(busy_timeout.count()) + " ms busy timeout (waited " +
                                           std::to_string(ms) + " ms) (running \"PRAGMA journal_mode=WAL\")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
}  // namespace

Store::Store(std::shared_ptr<Db> db) : db_(std::move(db)), mu_(db_->mu_), conn_(db_->conn_) {}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  return open(path, std::chrono::milliseconds(5000));
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  if (path.has_parent_path()) {
    if (auto r = sys::create_private_dirs(path.parent_path()); !r.ok())
      return std::move(r).error().context("creating " + path.parent_path().string());
  }
  const std::string file = path.string();
  if (file.find('\0') != std::string::npos)
    return Error(ErrorKind::invalid_params, "path holds a NUL byte").context("opening sqlite db " + file);
  // SQLite would create the database 0644 less the umask; it gives the -wal, -shm and -journal files it
  // creates the database's own mode. So the file is made 0600 before SQLite opens it, and side files left
  // by an earlier run are narrowed too.
  {
    auto fd = sys::open_private(path, O_RDWR);
    if (!fd.ok()) return std::move(fd).error().context("opening sqlite db " + file);
    fd->reset();
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (auto r = sys::restrict_if_present(file + suffix); !r.ok())
        return std::move(r).error().context("opening sqlite db " + file);
  }
  auto conn = sql::Connection::open(file);
  if (!conn.ok()) return std::move(conn).error().context("opening sqlite db " + file);
  // The busy timeout comes first: another process may be opening the same file, and switching a fresh file
  // to WAL or creating the tables must wait for it rather than fail at once.
  const auto busy_ms = static_cast<int>(std::clamp<std::int64_t>(busy_timeout.count(), 0, INT32_MAX));
  if (auto r = conn->set_busy_timeout(busy_ms); !r.ok()) return std::move(r).error().context("setting busy_timeout");
  if (auto r = enable_wal(*conn, busy_timeout); !r.ok()) return std::move(r).error().context("enabling WAL mode");
  if (auto r = conn->exec("PRAGMA synchronous=NORMAL"); !r.ok())
    return std::move(r).error().context("setting synchronous=NORMAL");
  // On macOS a plain fsync leaves the bytes in the drive's cache; these make SQLite's syncs F_FULLFSYNC there
  // (elsewhere SQLite ignores them).
  if (auto r = conn->exec("PRAGMA fullfsync=ON"); !r.ok()) return std::move(r).error().context("setting fullfsync");
  if (auto r = conn->exec("PRAGMA checkpoint_fullfsync=ON"); !r.ok())
    return std::move(r).error().context("setting checkpoint_fullfsync");
  QZ_TRY_VOID(conn->exec(
      "CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL)"));
  QZ_TRY_VOID(run_migrations(*conn));
  return std::shared_ptr<Db>(new Db(std::move(conn).value()));
}

}  // namespace qz::core::db
