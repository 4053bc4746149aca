// Start-up reconciliation: what a stop of the daemon left mid-execution is failed as retryable (worktree
// kept), and landing tasks are settled from what git shows, never from the stored state alone.

#include <filesystem>

#include "core/tasks/engine.hpp"
#include "core/worktree/git.hpp"
#include "sys/command.hpp"

namespace qz::core::tasks {

namespace fsys = std::filesystem;

namespace {

// Any failure to learn the answer counts as not merged.
bool branch_merged(const Task& task) {
  // `merge-base --is-ancestor` exits 0 only when the branch's tip is reachable from the base.
  // `--end-of-options` keeps a branch name starting with a dash from being read as an option.
  // Dereferences `task.branch`, so the caller checks it first.
  sys::Command c = worktree::git_cmd(
      task.spec.workspace, {"merge-base", "--is-ancestor", "--end-of-options", *task.branch, task.spec.base_ref});
  auto ran = sys::run_command(c);
  return ran.ok() && ran->signal == 0 && ran->exit_code == 0;
}

}  // namespace

Result<TaskState> TaskEngine::settle_landing(const Task& task) {
  if (!task.branch || !task.worktree_path) {
    QZ_TRY_VOID(advance_cas(task.id, TaskState::landing, TaskState::review,
                            "reconcile: no worktree recorded, cannot verify git truth"));
    return TaskState::review;
  }
  const bool merged = branch_merged(task);
  // Stays unset when the task has no worktree id, the listing fails or no row carries the id. The
  // folder then decides: gone counts as clean, still there as not clean, since nothing vouches for
  // its contents.
  std::optional<bool> clean;
  if (task.worktree_id) {
    auto listed = worktrees_.list_scoped(task.spec.workspace, false);
    if (listed.ok())
      for (const auto& w : *listed)
        if (w.id == *task.worktree_id) clean = w.status != worktree::WorktreeStatus::dirty;
  }
  if (!clean) clean = !path_present(*task.worktree_path);
  TaskState to = TaskState::review;
  std::string_view message = "reconcile: git truth shows branch not merged into base, needs redo";
  if (merged && *clean) {
    to = TaskState::done;
    message = "reconcile: git truth confirms branch merged and worktree clean";
  } else if (merged) {
    message = "reconcile: branch merged but worktree not clean, needs redo";
  }
  // Expects landing still, so a task moved meanwhile makes this an error instead of being
  // overwritten.
  QZ_TRY_VOID(advance_cas(task.id, TaskState::landing, to, message));
  return to;
}

Result<ReconcileSummary> TaskEngine::boot_reconcile() {
  QZ_TRY(auto tasks, list());
  ReconcileSummary summary;
  for (const auto& t : tasks) {
    switch (t.state) {
      case TaskState::preparing:
      case TaskState::running:
      case TaskState::awaiting_input:
        QZ_TRY_VOID(advance_cas(t.id, t.state, TaskState::failed, "interrupted"));
        QZ_TRY_VOID(record_event(t.id, "reconcile", "swept on boot: interrupted, retryable, worktree preserved"));
        summary.interrupted.push_back(t.id);
        break;
      case TaskState::landing: {
        QZ_TRY(auto to, settle_landing(t));
        summary.landing_resolved.emplace_back(t.id, to);
        break;
      }
      default: break;
    }
  }
  return summary;
}

}  // namespace qz::core::tasks
