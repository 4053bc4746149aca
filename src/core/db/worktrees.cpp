// Worktree rows: written and deleted, never read back by the daemon.

#include "core/db/internal.hpp"
#include "core/db/tasks.hpp"
#include "core/db/workspaces.hpp"
#include "support/text.hpp"

namespace qz::core::db {

// Writes worktree rows keyed by id and deletes them by path, with one delete shared by the two
// stores that offer it.
Result<void> WorkspaceStore::upsert_worktree(std::string_view workspace_id, const WorktreeFields& w) {
  // The stored path is UTF-8 text, with invalid bytes replaced. A delete compares text exactly, so
  // it must be given this converted form to find the row.
  const std::string path = qz::text::lossy_utf8(w.path.native());
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("INSERT INTO worktree (id, workspace_id, branch, path, base_ref, status) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                               "workspace_id = excluded.workspace_id, branch = excluded.branch, path = excluded.path, "
                               "base_ref = excluded.base_ref, status = excluded.status"));
  s.bind(1, w.id).bind(2, workspace_id).bind(3, w.branch).bind(4, path).bind(5, w.base_ref).bind(6, w.status);
  return s.run();
}

// Takes no lock itself: the caller must hold the mutex of the store whose connection it passes.
Result<void> detail::delete_worktree_row(sql::Connection& conn, std::string_view path) {
  QZ_TRY(auto s, conn.prepare("DELETE FROM worktree WHERE path = ?1"));
  s.bind(1, path);
  return s.run();
}

Result<void> WorkspaceStore::delete_worktree(std::string_view path) {
  std::lock_guard lk(mu_);
  return detail::delete_worktree_row(conn_, path);
}

// Same delete as the workspace store's, run under this store's own lock and connection.
Result<void> TaskStore::delete_worktree(std::string_view path) {
  std::lock_guard lk(mu_);
  return detail::delete_worktree_row(conn_, path);
}

}  // namespace qz::core::db
