#pragma once
// tasks/: stored tasks run as unattended agent runs.
//
// The task runner: turns stored tasks into unattended agent runs. Each started task gets one driver, a task
// of the runner's group that prepares the task's worktree through the task engine, opens a chat in it
// through TaskSessions, prompts it, and then looks at the chat every tick until the turn ends, moving the
// task to awaiting_input, back to running, and finally to review or failed. Every move is the engine's
// compare-and-set on state and execution (the retry generation the driver started with), so a driver of an
// execution that was cancelled or retried stops at its next move. The runner never moves a task to landing
// or done.
//
// The runner owns its own TaskEngine (a second database connection and tasks.lock); its worktrees are made by
// the worktree manager it is given, which in the daemon is the chats' own, so the two share their repository
// locks. Database, git and setup work runs on the blocking pool. The operations clients call answer the task (with
// the chat it runs in) or an engine error (NotFound, InvalidParams, Internal).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/tasks.hpp"
#include "core/tasks/engine.hpp"
#include "daemon/tasks/sessions.hpp"
#include "protocol/params/tasks.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::tasks {

using core::tasks::Task;
using core::tasks::TaskEngine;
using core::tasks::TaskState;

// A task as clients see it: its row, the agent it runs on, and the chat its current execution runs in, while
// it runs.
struct TaskView {
  Task task;
  std::string agent_id;
  std::optional<std::string> session_id;
};

// A task as the list passes it on: its row as stored, its agent, and the chat its current execution runs in,
// while it runs.
struct StoredTaskView {
  const core::tasks::StoredTask& task;
  std::string_view agent_id;
  std::optional<std::string_view> session_id;
};

// A task with its history, oldest event first.
struct TaskDetail {
  TaskView view;
  std::vector<core::tasks::TaskEvent> events;
};

struct RunnerOptions {
  // How often a driver looks at its chat.
  std::chrono::milliseconds tick{500};
};

class TaskRunner : public std::enable_shared_from_this<TaskRunner> {
 public:
  using Options = RunnerOptions;

  // Creates the data dir, takes tasks.lock and works on `db`, the daemon's own connection to qz.sqlite3 (one
  // of its own when none is given, as on a machine without a daemon). Blocks.
  static Result<std::shared_ptr<TaskRunner>> create(rt::Executor ex, std::shared_ptr<TaskSessions> sessions,
                                                    const std::filesystem::path& data_dir,
                                                    core::worktree::WorktreeManager worktrees, Options options = {},
                                                    std::shared_ptr<core::db::TaskStore> db = nullptr);

  TaskRunner(rt::Executor ex, std::shared_ptr<TaskSessions> sessions, std::shared_ptr<TaskEngine> engine,
             Options options)
      : ex_(std::move(ex)), sessions_(std::move(sessions)), engine_(std::move(engine)), options_(options) {}

  TaskEngine& engine() { return *engine_; }
  TaskSessions& sessions() { return *sessions_; }

  // Start-up, before clients are served: reconciliation, then a driver for every queued task. Failures are
  // logged. Blocks.
  void boot();
  // Daemon exit: the drivers stop. What they leave mid-execution the next start's reconciliation fails.
  rt::awaitable<void> stop();

  // ---- what clients ask (task.*)
  // Oldest task first.
  rt::awaitable<Result<std::vector<TaskView>>> list();
  // The same tasks, each handed to `visit` on the blocking pool as its row is read, none kept: `visit` calls
  // neither the runner nor its engine, and its view's storage is the next task's.
  rt::awaitable<Result<void>> each(std::function<void(const TaskView&)> visit);
  // The same, each task as it is stored: its texts are not decoded to be written again.
  rt::awaitable<Result<void>> each_stored(std::function<void(const StoredTaskView&)> visit);
  // NotFound for an unknown id.
  rt::awaitable<Result<TaskDetail>> get(std::string id);
  rt::awaitable<Result<TaskView>> create_task(protocol::params::TaskCreateParams params);
  // Queues a todo task (a queued one stays) and spawns its driver; answers at once.
  rt::awaitable<Result<TaskView>> start(std::string id);
  // failed -> queued with the next generation; answers once the preparation has run, then spawns the driver.
  rt::awaitable<Result<TaskView>> retry(std::string id);
  // Fails the task with "cancelled" and archives the chat its driver opened, between the driver's steps.
  rt::awaitable<Result<TaskView>> cancel(std::string id);

  TaskView view(Task task);
  // The agent and the chat of `v.task` into `v`.
  void fill_view(TaskView& v);
  // The chat the task's current execution runs in, while it runs.
  std::optional<std::string> session_of(const Task& task);
  // The same for the task `id` in its execution `execution`, into `out`; `key` is room for the id.
  bool session_into(std::string_view id, std::uint32_t execution, std::string& key, std::string& out);
  // Refuses a task with setup commands while terminals are turned off.
  Result<void> require_setup_allowed(const Task& task);
  void spawn_driver(std::string id, std::uint32_t execution);
  std::shared_ptr<rt::Mutex> startup_gate(const std::string& id);

 private:
  struct Driver;
  rt::awaitable<void> drive(std::string id, std::uint32_t execution);
  // `d` lives in drive()'s frame, which awaits these at once.
  rt::awaitable<void> run_phase(Driver& d);
  rt::awaitable<void> wait_loop(Driver& d);
  rt::awaitable<Result<std::optional<Task>>> read(std::string id);
  rt::awaitable<bool> try_advance(std::string id, std::uint32_t execution, TaskState from, TaskState to,
                                  std::string detail);
  rt::awaitable<void> advance_ignored(std::string id, std::uint32_t execution, TaskState from, TaskState to,
                                      std::string detail);
  void driver_ended(const std::string& id, std::uint32_t execution);

  const rt::Executor ex_;
  const std::shared_ptr<TaskSessions> sessions_;
  const std::shared_ptr<TaskEngine> engine_;
  const Options options_;
  // Task id -> (session id, execution) of the chat a driver opened.
  std::mutex active_mu_;
  std::unordered_map<std::string, std::pair<std::string, std::uint32_t>> active_sessions_;
  std::mutex gates_mu_;
  std::unordered_map<std::string, std::shared_ptr<rt::Mutex>> startup_gates_;
  // The drivers alive, "id/execution": a second start of a queued task spawns no second driver, which would
  // run the setup commands again in the same worktree.
  std::mutex drivers_mu_;
  std::unordered_set<std::string> live_drivers_;
  rt::TaskGroup drivers_;
};

}  // namespace qz::tasks
