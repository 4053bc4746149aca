#pragma once
// The task engine: the one object through which background tasks are created, read and moved. Every move
// is a compare-and-set under one engine-wide transition lock (read, compare, legality check, update, event,
// read-back); the lock is never held across preparation or any outside command. Database calls take the
// connection's own lock inside, so the order is always the transition lock first, then the connection's.
//
// Every call blocks the calling thread (database, and for preparation and reconciliation git and setup
// commands): call it from the blocking pool or a thread of its own. Any thread may call it.
//
// `tasks.lock` keeps one daemon process per data dir driving tasks: a second holder fails at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/tasks.hpp"
#include "core/tasks/records.hpp"
#include "core/worktree/manager.hpp"
#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::core::tasks {

inline constexpr std::string_view kLockFile = "tasks.lock";

// An exclusive advisory lock on `tasks.lock`, released (the file stays) when dropped.
class TaskLock {
 public:
  TaskLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TaskLock(TaskLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  TaskLock& operator=(TaskLock&&) = delete;
  TaskLock(const TaskLock&) = delete;
  ~TaskLock();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates the data dir when missing and takes the lock without waiting.
Result<TaskLock> acquire_lock(const std::filesystem::path& data_dir);

// How much of each output stream of one setup command its history entry keeps: the end, where the
// reason of a failure usually is.
inline constexpr std::size_t kSetupOutputKept = 16 * 1024;
// A setup command still running after this long is killed with its process group and fails the task: one
// that never ends would otherwise hold the task in preparing and a blocking thread for good.
inline constexpr std::chrono::milliseconds kSetupTimeLimit{60 * 60 * 1000};

class TaskEngine {
 public:
  TaskEngine(std::filesystem::path data_dir, TaskLock lock, std::shared_ptr<db::TaskStore> db,
             worktree::WorktreeManager worktrees)
      : worktrees_(std::move(worktrees)), data_dir_(std::move(data_dir)), lock_(std::move(lock)), db_(std::move(db)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  worktree::WorktreeManager& worktrees() { return worktrees_; }
  // Tests shorten it.
  void set_setup_time_limit(std::chrono::milliseconds limit) { setup_time_limit_ = limit; }

  Result<Task> create(TaskSpec spec);
  Result<std::optional<Task>> get(std::string_view id);
  // Oldest creation first; one row that does not convert fails the whole list.
  Result<std::vector<Task>> list();
  // The same tasks in the same order, each read into one record (its storage reused) and handed to `visit`
  // while the store walks its rows, so `visit` calls neither the engine nor a store. `visit` may take the
  // record's contents (swap them); the next row is read into whatever it leaves there.
  Result<void> each(const std::function<void(Task&)>& visit);
  // The same rows, each read in place as it is stored (read_stored_task) and handed to `visit` under the same
  // terms; the same failures end the walk.
  Result<void> each_stored(const std::function<void(const StoredTask&)>& visit);
  Result<std::vector<TaskEvent>> events(std::string_view id);
  Result<void> record_event(std::string_view id, std::string_view kind, std::optional<std::string_view> detail);

  Result<Task> enqueue(std::string_view id);
  Result<Task> advance_cas(std::string_view id, std::optional<TaskState> expected, TaskState to,
                           std::optional<std::string_view> message);
  // Also compares the retry generation, so a move made for an execution that was retried or replaced is refused.
  Result<Task> advance_cas_execution(std::string_view id, TaskState expected, std::uint32_t generation, TaskState to,
                                     std::optional<std::string_view> message);
  // Fails any task but a done or landing one with "cancelled", and kills the setup command its preparation
  // runs (with its process group); later setup commands of that preparation do not start.
  Result<Task> cancel(std::string_view id);

  // Claims a queued task for one execution, gives it its worktree, runs its setup commands and makes it
  // running, or failed with the reason. An error only when the claim was refused or the failure could not
  // be recorded either.
  Result<Task> prepare_execution(std::string_view id, std::uint32_t generation);
  // failed -> queued with the next generation, then the whole preparation.
  Result<Task> retry(std::string_view id);
  // Start-up: interrupted executions failed as retryable, landing tasks settled from git.
  Result<ReconcileSummary> boot_reconcile();

 private:
  Result<Task> read(std::string_view id);
  Result<Task> advance_locked(std::string_view id, std::optional<TaskState> expected, TaskState to,
                              std::optional<std::string_view> message);
  Result<Task> prepare_claimed(const Task& task, std::uint32_t generation);
  // An eventfd that stays readable once signalled, so it stops the setup command running then and every
  // later one of the same preparation.
  struct SetupStop {
    SetupStop();
    sys::Fd fd;
    void signal() const;
    bool signalled() const;
  };
  std::shared_ptr<SetupStop> watch_for_cancel(const Task& task, std::uint32_t generation);
  void unwatch(const std::string& id, const std::shared_ptr<SetupStop>& stop);
  Result<bool> run_setup_command(const Task& task, const std::filesystem::path& dir, const std::string& cmd,
                                 const SetupStop& stop);
  Result<TaskState> settle_landing(const Task& task);

  worktree::WorktreeManager worktrees_;
  const std::filesystem::path data_dir_;
  TaskLock lock_;
  const std::shared_ptr<db::TaskStore> db_;
  std::chrono::milliseconds setup_time_limit_ = kSetupTimeLimit;
  // Guards the order of transitions, and setup_stops_.
  std::mutex transition_lock_;
  // The preparations running setup commands, by task id: what a cancel stops.
  std::unordered_map<std::string, std::shared_ptr<SetupStop>> setup_stops_;
};

}  // namespace qz::core::tasks
