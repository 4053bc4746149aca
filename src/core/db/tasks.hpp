#pragma once
// The task engine's store: task and task-event rows, and the worktree rows of the folders a task makes again.
// Blocking and locking as store.hpp says.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class TaskStore : public Store {
 public:
  explicit TaskStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  Result<void> insert_task(std::string_view id, std::string_view workspace_id, std::string_view status,
                           std::string_view spec, std::int64_t created_at);
  Result<std::optional<TaskRow>> get_task(std::string_view id);
  Result<std::vector<TaskRow>> list_tasks();
  // The rows list_tasks gives, in its order, each handed to `visit` as it is stepped, with nothing copied.
  // The connection's mutex is held throughout: `visit` calls no store. The first failure, a step's, a
  // column's or `visit`'s own, ends the walk and is its answer.
  Result<void> each_task(const std::function<Result<void>(const TaskRowView&)>& visit);
  Result<void> update_task_status(std::string_view id, std::string_view status, std::int64_t updated_at,
                                  std::optional<std::string_view> last_error);
  // No worktree id: the worktree is recorded before it is made (it may not exist yet).
  Result<void> update_task_worktree(std::string_view id, std::optional<std::string_view> worktree_id,
                                    std::string_view worktree_path, std::string_view branch);
  Result<void> increment_task_retries(std::string_view id);
  Result<void> insert_task_event(std::string_view id, std::string_view task_id, std::int64_t at, std::string_view kind,
                                 std::optional<std::string_view> detail);
  Result<std::vector<TaskEventRow>> list_task_events(std::string_view task_id);
  // The worktree row of a folder the task makes again (the workspaces' own operation).
  Result<void> delete_worktree(std::string_view path);
};

}  // namespace qz::core::db
