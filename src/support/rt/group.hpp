#pragma once
// TaskGroup: the owner of the tasks a part of the program starts. It keeps the handles of its running tasks
// (a task leaves the group as it ends, so a long-lived group of short tasks does not grow), and stopping it
// aborts them and waits for their end. A stopped group refuses new tasks: nothing spawned into it after the
// stop runs, so nothing escapes a shutdown.
//
//   rt::TaskGroup tasks;                                   // a member of what owns the tasks
//   tasks.spawn(ex, [weak]() -> rt::awaitable<void> {...});  // a loop holds its owner weakly
//   co_await tasks.stop();                                 // abort and wait, from a task
//   tasks.stop_blocking();                                 // the same from a plain thread
//
// Destroying a group stops it: on a plain thread it waits for the tasks' end (at most the grace); on a
// runtime worker it cannot wait (it would block the worker the tasks need), so the tasks only get aborted
// and end at their next suspension. An owner whose tasks use it through a plain pointer stops the group
// before it goes; tasks that hold their owner weakly need nothing more.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "support/rt/detail/core.hpp"
#include "support/rt/detail/made_once.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

template <class T>
class JoinHandle;

namespace detail {
class GroupState;
std::shared_ptr<TaskSet> as_task_set(const std::shared_ptr<GroupState>& st);
}  // namespace detail

class TaskGroup {
 public:
  // How long a blocking stop waits by default before it gives up on tasks that do not end.
  static constexpr std::chrono::milliseconds kStopGrace{5000};

  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` as a task of this group, on a strand of its own over `ex`. An exception that ends it is
  // logged (target "qz::rt", "task failed", field `error`) and also handed to whoever joins it; cancellation
  // through abort() is not logged. Once the group is stopped the task does not run and the handle is empty
  // (false). Defined in "support/rt/task.hpp": include it where tasks are spawned, while owners only need
  // this header. This is the only way to start a task: every task has a group that ends it.
  template <class T>
  JoinHandle<T> spawn(const Executor& ex, awaitable<T> task);
  // Same, from a callable making the awaitable: the callable (a lambda and its captures) lives as long as
  // the task, which a lambda coroutine's captures otherwise do not.
  template <detail::TaskFactory F>
  auto spawn(const Executor& ex, F factory);

  // Refuses new tasks, aborts the running ones and completes once every one has ended. Idempotent; any
  // number of callers may wait. A caller cancelled meanwhile (one of the group's own tasks, say) resumes
  // with operation_aborted.
  awaitable<void> stop();
  // Refuses new tasks and completes once the running ones have ended on their own: for groups of
  // one-shot tasks whose work must not be cut short.
  awaitable<void> drain();
  // Completes once no task of the group runs (at once when none does), tasks spawned meanwhile included;
  // the group goes on taking new ones.
  awaitable<void> idle();
  // stop() for a plain thread: waits at most `grace`, then logs the tasks still running and returns.
  // Aborts the process when called on a worker thread.
  void stop_blocking(std::chrono::milliseconds grace = kStopGrace);

  bool stopped() const;
  // Tasks running now.
  std::size_t size() const;

 private:
  // Made by the first use: many owners never start a task (every loaded chat has a group).
  std::shared_ptr<detail::GroupState> state();
  detail::MadeOnce<detail::GroupState> st_;
};

}  // namespace qz::rt
