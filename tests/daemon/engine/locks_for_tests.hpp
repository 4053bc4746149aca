#pragma once
// The engine's locks a test holds to make an operation wait at one of them.

#include "daemon/engine/engine.hpp"

namespace qz::engine {

struct EngineLocksForTests {
  static rt::RwLock& worktree_gate(Engine& e) { return e.worktrees().gate(); }
  static rt::Semaphore& snapshot_preparations(Engine& e) { return e.chats().hub().snapshot_preparations_; }
};

struct SessionLocksForTests {
  // The hold every write of the chat's row takes.
  static std::mutex& row(DaemonSession& s) { return s.row_mutex_; }
  // The hold a bring-up or shutdown of the harness takes.
  static rt::Mutex& live(DaemonSession& s) { return s.live_lock_; }
  // The turn hold, which a prompt and each event of the harness take.
  static rt::Mutex& turn(DaemonSession& s) { return s.turn_lock_; }
  // Runs `f(SessionWork&)` on the chat's work record and publishes it, as a fold on its queue does; while no
  // event of the chat is applied.
  template <class F>
  static void edit_work(DaemonSession& s, F f) {
    auto& work = s.work_on_queue();
    f(work);
    s.publish_work();
    s.work_seq_.store(work.seq);
  }
};

}  // namespace qz::engine
