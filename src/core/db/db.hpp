#pragma once
// The daemon's database `qz.sqlite3`: one SQLite connection behind one mutex, with the schema migrations
// applied at opening. Each owner works on the rows it owns through its own store over this connection
// (store.hpp): sessions.hpp, usage.hpp, workspaces.hpp, processes.hpp, tasks.hpp, push.hpp, collab_store.hpp,
// review.hpp, settings.hpp.
//
// Locking rule: every operation takes the handle's mutex before its first statement and holds it until its
// result is complete (across every statement of a multi-statement operation). The mutex is shared with
// every store of the handle and is not re-entrant: an operation never calls another operation of a store.
//
// Threads: every call blocks, open included. An operation waits on the handle's mutex while another thread's
// operation runs, then inside SQLite on the disk and, while another connection to the file (the other
// process or handle) holds the write lock, up to the 5000 ms busy timeout; open also creates folders and
// files, may wait the same way on a second opener, and applies the migrations. Any thread may call any
// operation on a shared handle, but never an event-loop worker of the runtime: async code runs them on the
// blocking pool (rt::spawn_blocking). Dropping the last holder closes the connection on that thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/db/sqlite.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class Db {
 public:
  // Opens or creates the file (creating missing parent folders), sets a 5000 ms busy timeout, WAL and
  // synchronous NORMAL, and applies the migrations the file has not recorded. The file, its -wal, -shm and
  // -journal files are 0600 and new folders 0700, whatever the umask. Several processes may open one file
  // at once: each migration is applied exactly once.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);
  // The same with another busy timeout, so tests can outwait a held lock without waiting seconds.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

 private:
  friend class Store;
  explicit Db(sql::Connection conn) : conn_(std::move(conn)) {}

  std::mutex mu_;
  sql::Connection conn_;
};

// Applies the migrations that the connection's file has not recorded (called by Db::open).
Result<void> run_migrations(sql::Connection& conn);

}  // namespace qz::core::db
