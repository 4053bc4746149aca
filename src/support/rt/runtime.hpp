#pragma once
// The runtime object: the worker threads that run every task, and the blocking pool. This header stays free of
// Asio so that code which only owns or passes a runtime does not pay for it; the task and primitive API is in
// "support/rt/rt.hpp".

#include <chrono>
#include <cstddef>
#include <memory>

namespace boost::asio {
class any_io_executor;
}

namespace qz::rt {

namespace detail {
class Core;
}

// The cores this process may run on: a process confined to a few cores (taskset, a cgroup's cpuset) gets
// a thread per core it has, not per core of the machine, or surplus threads only wake one another.
std::size_t usable_cores();

struct RuntimeOptions {
  // Threads running tasks; 0 = one per core it may run on.
  std::size_t workers = 0;
  // Threads of the blocking pool (SQLite, git, file work); 0 = max(16, 4 * workers).
  std::size_t blocking_threads = 0;
  // How long shutdown waits for aborted tasks to unwind before it stops the workers regardless.
  std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A worker's executor for tasks, the next worker's at each call (workers.hpp). Valid for the runtime's life.
  boost::asio::any_io_executor executor() const;

  std::size_t worker_count() const;
  std::size_t blocking_thread_count() const;

  // Aborts every task spawned on this runtime, waits up to shutdown_grace for them to unwind, then stops and
  // joins the workers and the blocking pool (blocking calls already running finish; queued ones are dropped).
  // Idempotent. Must not be called from a worker: that aborts the process.
  void shutdown();

  // True on a thread that runs tasks (of any runtime).
  static bool on_worker_thread();

 private:
  std::unique_ptr<detail::Core> core_;
};

}  // namespace qz::rt
