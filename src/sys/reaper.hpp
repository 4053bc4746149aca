#pragma once
// Reaps the children nobody else waits for (the detached spawns), on one thread that this object owns:
// each child is watched through a pidfd and collected by its own pid once it exits, so no zombie stays
// while the daemon runs. stop() (also run by the destructor) wakes the thread and joins it; children
// still running are left alone: they lead their own sessions, and once the daemon is gone the system
// reaps them.
//
// adopt() and watching() never block and may be called from any thread, an event-loop worker included.
// stop() joins a thread that never waits for long, but it must not run on a worker all the same.

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "support/error.hpp"

namespace qz::sys {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Watches `pid`, a child of this process that nothing else waits for, until it exits and is reaped.
  // Starts the thread on first use. Fails once stopped, or when the thread cannot be started.
  Result<void> adopt(pid_t pid);

  // Children adopted and not reaped yet.
  std::size_t watching() const;

  // Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace qz::sys
