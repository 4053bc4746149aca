#pragma once
// What the task templates need from the runtime object (runtime.cpp), without the runtime's own headers.

#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "support/rt/types.hpp"

namespace qz::rt::detail {

class Core;

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<awaitable<T>> : std::true_type {};

// A callable making the awaitable a task runs.
template <class F>
concept TaskFactory = std::invocable<F&> && is_awaitable<std::invoke_result_t<F&>>::value;

// A live task, as the runtime sees it: something it can abort when it shuts down.
class TaskNode {
 public:
  virtual ~TaskNode() = default;
  virtual void abort() = 0;
};

// What holds tasks besides the runtime (a TaskGroup): it takes a task in before the task starts, or refuses
// it, and learns when each ends.
class TaskSet {
 public:
  virtual ~TaskSet() = default;
  // False when the set takes no more tasks: the task must not start.
  virtual bool adopt(const std::shared_ptr<TaskNode>& task) = 0;
  // Called once for every adopted task, after it ended; never with a lock of the task held.
  virtual void task_finished(const TaskNode* task) = 0;
};

// The runtime whose workers run `ex`, or nullptr when `ex` belongs to some other execution context.
Core* core_of(const Executor& ex);
// A new strand for one task: over the runtime's workers when `core` is set, else over `ex`; see start_task.
Executor task_strand(Core* core, const Executor& ex);
// Registers a task so that shutdown can abort it; false once shutdown has begun (the task must not start).
bool track_task(Core& core, const std::shared_ptr<TaskNode>& task);
void untrack_task(Core& core, const TaskNode* task);
// Queues a job on the blocking pool.
void post_blocking(Core& core, std::function<void()> job);

// Aborts the process with a diagnostic when called on a worker thread: `what` would block a worker (and
// could deadlock the runtime).
void forbid_on_worker(std::string_view what);

}  // namespace qz::rt::detail
