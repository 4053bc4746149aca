#pragma once
// The process groups an SSH connection started, so that its end can stop every one of them, and the
// ending of one group: SIGTERM now, SIGKILL after a grace if it is still there. Signals are never sent under
// the list's lock. Nothing here blocks; the grace runs as a task of the SSH background group.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "support/rt/types.hpp"

namespace qz::rt {
class TaskGroup;
}

namespace qz::ssh {

inline constexpr std::chrono::milliseconds kEndGrace{2000};

// The owner of the SSH work that outlives a connection (grace periods, reaping of abandoned children). The
// runtime's shutdown aborts what is still running.
rt::TaskGroup& background();

// Completes once the SSH work begun so far has run its course: every grace has sent its SIGKILL where a
// group held out, and every abandoned child is reaped. The daemon's end waits for it, so a shell that
// ignores SIGTERM is killed before the runtime stops (and its reader threads can be joined).
rt::awaitable<void> settle();

// Ends group `pgid` when it still exists: SIGTERM at once, SIGKILL after `grace` unless it is gone by then.
void end_group(int pgid, const rt::Executor& ex, std::chrono::milliseconds grace = kEndGrace);

class Groups {
 public:
  explicit Groups(rt::Executor ex) : ex_(std::move(ex)) {}
  // Records a group after dropping those that no longer exist.
  void add(int pgid);
  // Ends every recorded group, in order, and empties the list.
  void end_all();
  std::vector<int> snapshot() const;

 private:
  rt::Executor ex_;
  mutable std::mutex m_;
  std::vector<int> ids_;
};

}  // namespace qz::ssh
