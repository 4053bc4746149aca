#include "core/db/db.hpp"

#include <sqlite3.h>

#include <system_error>

namespace qz::core::db {

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ErrorKind::io, ec.message()).context("creating " + path.parent_path().string());
  }
  const std::string file = path.string();
  if (file.find('\0') != std::string::npos)
    return Error(ErrorKind::invalid_params, "path holds a NUL byte").context("opening sqlite db " + file);
  auto conn = sql::Connection::open(file);
  if (!conn.ok()) return std::move(conn).error().context("opening sqlite db " + file);
  if (auto r = conn->exec("PRAGMA journal_mode=WAL"); !r.ok()) return std::move(r).error().context("enabling WAL mode");
  if (auto r = conn->exec("PRAGMA synchronous=NORMAL"); !r.ok())
    return std::move(r).error().context("setting synchronous=NORMAL");
  if (int rc = sqlite3_busy_timeout(conn->raw(), 5000); rc != SQLITE_OK)
    return conn->error_from(rc).context("setting busy_timeout");
  QZ_TRY_VOID(conn->exec(
      "CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL)"));
  QZ_TRY_VOID(run_migrations(*conn));
  return std::shared_ptr<Db>(new Db(std::move(conn).value()));
}

}  // namespace qz::core::db
