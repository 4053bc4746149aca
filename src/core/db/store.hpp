#pragma once
// The base of every store: one owner's row operations over the daemon's one connection, opened and migrated
// by Db. A store holds the Db, so the connection stays open while any store of it is alive.
//
// Locking rule (as Db's): every operation takes the connection's mutex before its first statement and holds
// it until its result is complete. The mutex is shared by every store of one Db and is not re-entrant: an
// operation never calls another operation, of its own store or another.
//
// Threads: every operation blocks, as db.hpp says; never call one on an event-loop worker of the runtime.

#include <memory>
#include <mutex>

#include "core/db/sqlite.hpp"

namespace qz::core::db {

class Db;

class Store {
 protected:
  explicit Store(std::shared_ptr<Db> db);

 private:
  std::shared_ptr<Db> db_;

 protected:
  std::mutex& mu_;
  sql::Connection& conn_;
};

}  // namespace qz::core::db
