// Workspace and port-block rows.

#include "core/db/workspaces.hpp"

namespace qz::core::db {

namespace {

// Runs one SQL statement per operation on the workspace and worktree_port_block tables, except the
// workspace upsert, which also reads its row back. Every store method holds mu_ from before its
// statement is prepared until its last row is read. Column reads return plain values and leave a
// failure in the statement, so failed() is asked after them and before the result is returned.
// Columns are read by position: both selects that feed the row helper must keep the order id,
// host_id, path, label, hidden_at.
WorkspaceRow row_to_workspace(sql::Stmt& s) {
  return WorkspaceRow{s.text(0), s.text(1), s.text(2), s.opt_text(3), s.opt_i64(4)};
}

}  // namespace

Result<std::vector<WorkspaceRow>> WorkspaceStore::list_workspaces() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT id, host_id, path, label, hidden_at FROM workspace ORDER BY path"));
  std::vector<WorkspaceRow> out;
  for (;;) {
    auto row = s.step();
    // A step error drops the rows gathered so far: the caller gets the whole list or an error, not
    // a shortened list.
    if (!row.ok()) return std::move(row).error().context("listing workspaces");
    if (!*row) break;
    out.push_back(row_to_workspace(s));
    if (s.failed()) return s.take_error().context("listing workspaces");
  }
  return out;
}

Result<WorkspaceRow> WorkspaceStore::upsert_workspace(std::string_view id, std::string_view host_id,
                                                      std::string_view path) {
  std::lock_guard lk(mu_);
  {
    // Only host_id and path change on a known id. A workspace labelled "api" and hidden at 500
    // keeps both when it is upserted with a new path; the NULLs apply to a new row alone. The
    // inner block ends this statement before the read below is prepared.
    QZ_TRY(auto s, conn_.prepare("INSERT INTO workspace (id, host_id, path, vcs_root, label, hidden_at) "
                                 "VALUES (?1, ?2, ?3, NULL, NULL, NULL) "
                                 "ON CONFLICT(id) DO UPDATE SET host_id = excluded.host_id, path = excluded.path"));
    s.bind(1, id).bind(2, host_id).bind(3, path);
    QZ_TRY_VOID(s.run());
  }
  // The insert has already run here, so an error with this context means the read failed, not the
  // write. The row is read back because the label and hidden_at of an existing workspace are known
  // only to the table.
  constexpr const char* kCtx = "reading back the workspace row just upserted";
  auto s = conn_.prepare("SELECT id, host_id, path, label, hidden_at FROM workspace WHERE id = ?1");
  if (!s.ok()) return std::move(s).error().context(kCtx);
  s->bind(1, id);
  if (auto r = s->step_row(); !r.ok()) return std::move(r).error().context(kCtx);
  WorkspaceRow row = row_to_workspace(*s);
  if (s->failed()) return s->take_error().context(kCtx);
  return row;
}

Result<void> WorkspaceStore::set_workspace_label(std::string_view id, std::optional<std::string_view> label) {
  std::lock_guard lk(mu_);
  // An update, not an upsert: an id without a row matches nothing and creates nothing.
  QZ_TRY(auto s, conn_.prepare("UPDATE workspace SET label = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, label);
  return s.run();
}

Result<void> WorkspaceStore::set_workspace_hidden_at(std::string_view id, std::optional<std::int64_t> hidden_at) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE workspace SET hidden_at = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, hidden_at);
  return s.run();
}

Result<std::optional<std::string>> WorkspaceStore::workspace_worktree_choice(std::string_view id) {
  std::lock_guard lk(mu_);
  constexpr const char* kCtx = "reading worktree choice";
  auto s = conn_.prepare("SELECT worktree_choice FROM workspace WHERE id = ?1");
  if (!s.ok()) return std::move(s).error().context(kCtx);
  s->bind(1, id);
  auto row = s->step();
  if (!row.ok()) return std::move(row).error().context(kCtx);
  // An unknown id is no error: it gives an empty optional, just as a row with no choice stored
  // does.
  if (!*row) return std::optional<std::string>{};
  auto v = s->opt_text(0);
  if (s->failed()) return s->take_error().context(kCtx);
  return v;
}

Result<void> WorkspaceStore::set_workspace_worktree_choice(std::string_view id, std::string_view choice) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE workspace SET worktree_choice = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, choice);
  return s.run();
}

// Blocks come in ascending base order, whatever order they were written in. As an example of the
// narrowing below, a stored base of 65616 would come back as 80.
Result<std::vector<PortBlock>> WorkspaceStore::port_blocks() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT path, base, size FROM worktree_port_block ORDER BY base"));
  std::vector<PortBlock> out;
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return std::move(row).error().context("listing port blocks");
    if (!*row) break;
    // Values are written from 16-bit numbers; anything else keeps its low 16 bits.
    PortBlock b{s.text(0), static_cast<std::uint16_t>(s.i64(1)), static_cast<std::uint16_t>(s.i64(2))};
    if (s.failed()) return s.take_error().context("listing port blocks");
    out.push_back(std::move(b));
  }
  return out;
}

Result<void> WorkspaceStore::set_port_block(std::string_view path, std::uint16_t base, std::uint16_t size) {
  std::lock_guard lk(mu_);
  // One block per path: storing base 4000, size 10 and then base 5000, size 20 for the same path
  // leaves only the second. Blocks of other paths are not compared, so keeping ranges apart is up
  // to the caller.
  QZ_TRY(auto s, conn_.prepare("INSERT INTO worktree_port_block (path, base, size) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(path) DO UPDATE SET base = excluded.base, size = excluded.size"));
  s.bind(1, path).bind(2, base).bind(3, size);
  return s.run();
}

Result<void> WorkspaceStore::delete_port_block(std::string_view path) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("DELETE FROM worktree_port_block WHERE path = ?1"));
  s.bind(1, path);
  return s.run();
}

}  // namespace qz::core::db
