/*
 * Runs the stored life of a task: creating it, reading it, moving it between states and logging
 * each step as an event. State changes go through advance_locked, which checks the move, updates
 * the row, records a transition event and reads the task back; its callers take transition_lock_
 * first. The database holds the task state, so operations start from a fresh read. Separately,
 * acquire_lock takes a file lock that keeps a second gateway instance off the same data dir.
 */
#include "core/tasks/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::core::tasks {

namespace fsys = std::filesystem;

TaskLock::~TaskLock() {
  // A negative descriptor means this object holds no lock, so there is nothing to unlock or close.
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<TaskLock> acquire_lock(const fsys::path& data_dir) {
  if (auto made = sys::create_private_dirs(data_dir); !made.ok())
    return std::move(made).context("creating data dir " + data_dir.string()).error();
  const fsys::path path = data_dir / kLockFile;
  // Owner-only like everything under the data dir; its contents are never read or written.
  auto opened = sys::open_private(path, O_WRONLY);
  if (!opened.ok()) return std::move(opened).context("opening " + path.string()).error();
  sys::Fd fd = std::move(*opened);
  auto taken = sys::try_lock_exclusive(fd.get());
  // An error from the lock attempt and a lock held elsewhere are both reported as refused; only
  // the text in parentheses differs.
  if (!taken.ok())
    return Error(ErrorKind::refused,
                 path.string() + " is held by another gateway instance (" + taken.error().message() + ")");
  if (!*taken)
    return Error(ErrorKind::refused, path.string() +
                                         " is held by another gateway instance (try_lock failed because the "
                                         "operation would block)");
  // release() gives the descriptor up to the TaskLock, whose destructor unlocks and closes it. The
  // lock lasts as long as that object, so the caller must keep it.
  return TaskLock(path, fd.release());
}

// Treats an unknown id as an error, where get returns an empty optional; a row that cannot be
// converted is an error in both.
Result<Task> TaskEngine::read(std::string_view id) {
  QZ_TRY(auto row, db_->get_task(id));
  if (!row) return Error("no such task: " + std::string(id));
  return row_to_task(std::move(*row));
}

Result<std::optional<Task>> TaskEngine::get(std::string_view id) {
  QZ_TRY(auto row, db_->get_task(id));
  if (!row) return std::optional<Task>();
  QZ_TRY(auto t, row_to_task(std::move(*row)));
  return std::optional<Task>(std::move(t));
}

Result<std::vector<Task>> TaskEngine::list() {
  std::vector<Task> out;
  QZ_TRY_VOID(each([&](Task& t) { out.push_back(std::move(t)); }));
  return out;
}

Result<void> TaskEngine::each(const std::function<void(Task&)>& visit) {
  // One Task is refilled for each row. The visitor may move out of it, as list does, but must not
  // keep a reference to it after returning.
  Task task;
  return db_->each_task([&](const db::TaskRowView& row) -> Result<void> {
    QZ_TRY_VOID(read_task(row, task));
    visit(task);
    return ok();
  });
}

Result<void> TaskEngine::each_stored(const std::function<void(const StoredTask&)>& visit) {
  // Both buffers are reused from row to row, so a visitor has to copy whatever it wants to keep
  // from the StoredTask.
  SpecText spec;
  std::string scratch;
  return db_->each_task([&](const db::TaskRowView& row) -> Result<void> {
    QZ_TRY(const TaskState state, read_stored_task(row, spec, scratch));
    visit(StoredTask{row, state, spec});
    return ok();
  });
}

Result<std::vector<TaskEvent>> TaskEngine::events(std::string_view id) {
  QZ_TRY(auto rows, db_->list_task_events(id));
  std::vector<TaskEvent> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(TaskEvent{std::move(r.kind), std::move(r.detail), r.at});
  return out;
}

Result<void> TaskEngine::record_event(std::string_view id, std::string_view kind,
                                      std::optional<std::string_view> detail) {
  return db_->insert_task_event("te-" + text::uuid_v4(), id, now_ms(), kind, detail);
}

Result<Task> TaskEngine::create(TaskSpec spec) {
  const std::string id = "task-" + text::uuid_v4();
  const std::int64_t at = now_ms();
  const std::string workspace = text::lossy_utf8(spec.workspace);
  // Serialised before the insert, so a spec that cannot be written as JSON leaves no row behind.
  auto json = spec_to_json(spec);
  if (!json.ok()) return std::move(json).context("serializing task spec").error();
  if (auto put = db_->insert_task(id, workspace, stored_name(TaskState::todo), *json, at); !put.ok())
    return std::move(put).context("inserting task row").error();
  QZ_TRY_VOID(record_event(id, "created", "workspace=" + workspace));
  // Read back from the database, so the caller gets the task as stored and not as passed in.
  return read(id);
}

// The caller must hold transition_lock_: the state read here has to be still current when the row
// is updated. An empty expected skips the comparison, but is_legal applies in any case.
Result<Task> TaskEngine::advance_locked(std::string_view id, std::optional<TaskState> expected, TaskState to,
                                        std::optional<std::string_view> message) {
  QZ_TRY(auto task, read(id));
  if (expected && *expected != task.state)
    return Error("task " + std::string(id) + " changed underneath: expected " + std::string(message_name(*expected)) +
                 ", found " + std::string(message_name(task.state)));
  if (!is_legal(task.state, to))
    return Error("illegal task transition for " + std::string(id) + ": " + std::string(message_name(task.state)) +
                 " -> " + std::string(message_name(to)) + " is not allowed by the task state machine");
  const std::int64_t at = now_ms();
  std::optional<std::string_view> last_error;
  // The message becomes the row's last error only for a move to failed; for other targets it
  // appears in the event detail alone.
  if (to == TaskState::failed && message) last_error = message;
  if (auto put = db_->update_task_status(id, stored_name(to), at, last_error); !put.ok())
    return std::move(put).context("updating task status").error();
  std::string detail = std::string(stored_name(task.state)) + " -> " + std::string(stored_name(to));
  if (message) detail += ": " + std::string(*message);
  QZ_TRY_VOID(record_event(id, "transition", detail));
  return read(id);
}

Result<Task> TaskEngine::advance_cas(std::string_view id, std::optional<TaskState> expected, TaskState to,
                                     std::optional<std::string_view> message) {
  std::lock_guard lk(transition_lock_);
  return advance_locked(id, expected, to, message);
}

// The state alone cannot tell two runs of a task apart, since a retried task may be back in the
// expected state. A caller from generation 1 that finds retries at 2 is refused even if the state
// matches. The count and the transition are handled under one hold of the lock, so no other
// transition made under it can come between them.
Result<Task> TaskEngine::advance_cas_execution(std::string_view id, TaskState expected, std::uint32_t generation,
                                               TaskState to, std::optional<std::string_view> message) {
  std::lock_guard lk(transition_lock_);
  QZ_TRY(auto task, read(id));
  if (task.retries != generation)
    return Error("task " + std::string(id) + " execution changed underneath: expected retry generation " +
                 std::to_string(generation) + ", found " + std::to_string(task.retries));
  return advance_locked(id, expected, to, message);
}

Result<Task> TaskEngine::enqueue(std::string_view id) {
  QZ_TRY(auto task, read(id));
  if (task.state != TaskState::todo)
    return Error("enqueue() requires task in Todo state, found " + std::string(message_name(task.state)));
  return advance_cas(id, TaskState::todo, TaskState::queued, std::nullopt);
}

Result<Task> TaskEngine::cancel(std::string_view id) {
  std::lock_guard lk(transition_lock_);
  QZ_TRY(auto task, read(id));
  if (task.state == TaskState::done) return Error("cannot cancel task " + std::string(id) + ": already Done");
  if (task.state == TaskState::landing)
    return Error("cannot cancel task " + std::string(id) +
                 ": it is landing; Landing is the one state a user can't safely cancel — it must be reconciled "
                 "from git truth instead (TaskEngine::boot_reconcile)");
  // Calls advance_locked directly because the lock is already held. No expected state is needed,
  // as the task was read under that same lock. "cancelled" ends up both as the last error and at
  // the end of the event detail.
  QZ_TRY(auto cancelled, advance_locked(id, std::nullopt, TaskState::failed, "cancelled"));
  // Signalled only after the transition succeeded; if it returned an error, the setup gets no stop
  // signal. A task with no entry here has no setup to stop.
  if (auto it = setup_stops_.find(std::string(id)); it != setup_stops_.end()) it->second->signal();
  return cancelled;
}

}  // namespace qz::core::tasks
