// Task and task-event rows. They store what the task engine gives them and enforce no transition.

#include "core/db/tasks.hpp"
#include "core/db/internal.hpp"

namespace qz::core::db {

namespace {

constexpr const char* kTaskSelect =
    "SELECT id, workspace_id, worktree_id, worktree_path, branch, status, spec, created_at, updated_at, "
    "last_error, retries FROM task";

TaskRow row_to_task(sql::Stmt& s) {
  TaskRow t;
  t.id = s.text(0);
  t.workspace_id = s.text(1);
  t.worktree_id = s.opt_text(2);
  t.worktree_path = s.opt_text(3);
  t.branch = s.opt_text(4);
  t.status = s.text(5);
  t.spec = s.text(6);
  t.created_at = s.i64(7);
  t.updated_at = s.opt_i64(8).value_or(t.created_at);
  t.last_error = s.opt_text(9);
  t.retries = s.i64(10);
  return t;
}

}  // namespace

Result<void> TaskStore::insert_task(std::string_view id, std::string_view workspace_id, std::string_view status,
                                    std::string_view spec, std::int64_t created_at) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("INSERT INTO task (id, workspace_id, worktree_id, status, spec, created_at, updated_at, "
                               "last_error, worktree_path, branch, retries) "
                               "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?5, NULL, NULL, NULL, 0)"));
  s.bind(1, id).bind(2, workspace_id).bind(3, status).bind(4, spec).bind(5, created_at);
  return s.run();
}

Result<std::optional<TaskRow>> TaskStore::get_task(std::string_view id) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare(std::string(kTaskSelect) + " WHERE id = ?1");
  if (!s.ok()) return std::move(s).error().context("querying task");
  s->bind(1, id);
  return detail::first(*s, row_to_task).context("querying task");
}

Result<std::vector<TaskRow>> TaskStore::list_tasks() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(std::string(kTaskSelect) + " ORDER BY created_at"));
  return detail::collect(s, row_to_task, "listing tasks");
}

Result<void> TaskStore::update_task_status(std::string_view id, std::string_view status, std::int64_t updated_at,
                                           std::optional<std::string_view> last_error) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE task SET status = ?2, updated_at = ?3, last_error = ?4 WHERE id = ?1"));
  s.bind(1, id).bind(2, status).bind(3, updated_at).bind(4, last_error);
  return s.run();
}

Result<void> TaskStore::update_task_worktree(std::string_view id, std::optional<std::string_view> worktree_id,
                                             std::string_view worktree_path, std::string_view branch) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE task SET worktree_id = ?2, worktree_path = ?3, branch = ?4 WHERE id = ?1"));
  s.bind(1, id).bind(2, worktree_id).bind(3, worktree_path).bind(4, branch);
  return s.run();
}

Result<void> TaskStore::increment_task_retries(std::string_view id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE task SET retries = retries + 1 WHERE id = ?1"));
  s.bind(1, id);
  return s.run();
}

Result<void> TaskStore::insert_task_event(std::string_view id, std::string_view task_id, std::int64_t at,
                                          std::string_view kind, std::optional<std::string_view> detail) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("INSERT INTO task_event (id, task_id, at, kind, detail) VALUES (?1, ?2, ?3, ?4, ?5)"));
  s.bind(1, id).bind(2, task_id).bind(3, at).bind(4, kind).bind(5, detail);
  return s.run();
}

Result<std::vector<TaskEventRow>> TaskStore::list_task_events(std::string_view task_id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare("SELECT id, task_id, at, kind, detail FROM task_event WHERE task_id = ?1 ORDER BY rowid"));
  s.bind(1, task_id);
  return detail::collect(
      s,
      [](sql::Stmt& r) {
        TaskEventRow e;
        e.id = r.text(0);
        e.task_id = r.text(1);
        e.at = r.i64(2);
        e.kind = r.text(3);
        e.detail = r.opt_text(4);
        return e;
      },
      "listing task events");
}

}  // namespace qz::core::db
