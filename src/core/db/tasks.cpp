// Task and task-event rows. They store what the task engine gives them and enforce no transition.

#include "core/db/tasks.hpp"
#include "core/db/internal.hpp"

namespace qz::core::db {

namespace {

// row_view reads these columns by position, so a change in their order or number must be made in
// both places.
constexpr const char* kTaskSelect =
    "SELECT id, workspace_id, worktree_id, worktree_path, branch, status, spec, created_at, updated_at, "
    "last_error, retries FROM task";

// Built once, so each listing finds its cached statement without assembling the text again.
const std::string kTaskList = std::string(kTaskSelect) + " ORDER BY created_at";

// The current row in place; the first failing column sticks in `s`.
TaskRowView row_view(sql::Stmt& s) {
  // The text fields point into SQLite's row buffer and die with the next step, reset or release.
  // After a failed column the rest hold empty values, so the view means nothing until s.failed()
  // has been checked.
  TaskRowView t;
  t.id = s.text_view(0);
  t.workspace_id = s.text_view(1);
  t.worktree_id = s.opt_text_view(2);
  t.worktree_path = s.opt_text_view(3);
  t.branch = s.opt_text_view(4);
  t.status = s.text_view(5);
  t.spec = s.text_view(6);
  t.created_at = s.i64(7);
  // A NULL updated_at reads as the creation time, so a row with created_at 1000 and no update
  // shows 1000 for both.
  t.updated_at = s.opt_i64(8).value_or(t.created_at);
  t.last_error = s.opt_text_view(9);
  t.retries = s.i64(10);
  return t;
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Copies every text out of the row buffer, so the result outlives the statement and the mutex.
TaskRow owned_row(const TaskRowView& v) {
  TaskRow t;
  t.id = v.id;
  t.workspace_id = v.workspace_id;
  t.worktree_id = owned(v.worktree_id);
  t.worktree_path = owned(v.worktree_path);
  t.branch = owned(v.branch);
  t.status = v.status;
  t.spec = v.spec;
  t.created_at = v.created_at;
  t.updated_at = v.updated_at;
  t.last_error = owned(v.last_error);
  t.retries = v.retries;
  return t;
}

TaskRow row_to_task(sql::Stmt& s) { return owned_row(row_view(s)); }

}  // namespace

Result<void> TaskStore::insert_task(std::string_view id, std::string_view workspace_id, std::string_view status,
                                    std::string_view spec, std::int64_t created_at) {
  std::lock_guard lk(mu_);
  // ?5 is used twice: a new task's updated_at equals its created_at. The worktree columns and the
  // error start as NULL, and retries at 0.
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
  // Uses the copying reader because `s` is released on return, which would leave a view dangling.
  return detail::first(*s, row_to_task).context("querying task");
}

Result<std::vector<TaskRow>> TaskStore::list_tasks() {
  std::vector<TaskRow> out;
  // Takes no lock here: each_task locks the mutex itself, and one thread cannot lock a std::mutex
  // twice.
  QZ_TRY_VOID(each_task([&](const TaskRowView& row) -> Result<void> {
    out.push_back(owned_row(row));
    return ok();
  }));
  return out;
}

Result<void> TaskStore::each_task(const std::function<Result<void>(const TaskRowView&)>& visit) {
  // Declared before the statement, so on every exit, an early one from `visit` included, the
  // statement is reset while the mutex is still held.
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(kTaskList));
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return std::move(row).error().context("listing tasks");
    if (!*row) return ok();
    const TaskRowView view = row_view(s);
    // Checked before `visit` runs, so the visitor never sees a row with a failed column.
    if (s.failed()) return s.take_error().context("listing tasks");
    QZ_TRY_VOID(visit(view));
  }
}

Result<void> TaskStore::update_task_status(std::string_view id, std::string_view status, std::int64_t updated_at,
                                           std::optional<std::string_view> last_error) {
  std::lock_guard lk(mu_);
  // An empty last_error binds NULL and so erases the message of an earlier failure. An unknown id
  // changes no row and still succeeds, as in the other updates here.
  QZ_TRY(auto s, conn_.prepare("UPDATE task SET status = ?2, updated_at = ?3, last_error = ?4 WHERE id = ?1"));
  s.bind(1, id).bind(2, status).bind(3, updated_at).bind(4, last_error);
  return s.run();
}

Result<void> TaskStore::update_task_worktree(std::string_view id, std::optional<std::string_view> worktree_id,
                                             std::string_view worktree_path, std::string_view branch) {
  std::lock_guard lk(mu_);
  // All three columns are replaced together, and an empty worktree_id writes NULL over any earlier
  // one. updated_at is left alone.
  QZ_TRY(auto s, conn_.prepare("UPDATE task SET worktree_id = ?2, worktree_path = ?3, branch = ?4 WHERE id = ?1"));
  s.bind(1, id).bind(2, worktree_id).bind(3, worktree_path).bind(4, branch);
  return s.run();
}

Result<void> TaskStore::increment_task_retries(std::string_view id) {
  std::lock_guard lk(mu_);
  // The addition happens inside the statement, so no count is read out first and no increment can
  // be lost between a read and a write.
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
  // Rows come in `rowid` order rather than by `at`, so events with the same timestamp still have a
  // definite order.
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
