#pragma once
// What background tasks give keep-awake: a count of task setups in progress (a worktree being prepared
// for a task keeps the machine awake like a working chat). Nothing here blocks; any thread may call it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace qz::engine {
class Engine;
}

namespace qz::tasks {

using SetupCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// The task runner's view of the engine's chats.
class EngineTaskSessions {
 public:
  explicit EngineTaskSessions(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  // Raises the engine's setup count by one and returns the shared counter; the runner lowers it (with
  // SetupDone) when that task's setup is over.
  SetupCounter setup_running();

 private:
  std::shared_ptr<engine::Engine> engine_;
};

// Lowers a raised setup count by one when it goes away, so every path out of a setup ends it; the count
// never goes below zero.
class SetupDone {
 public:
  explicit SetupDone(SetupCounter counter) : counter_(std::move(counter)) {}
  SetupDone(SetupDone&&) noexcept = default;
  SetupDone& operator=(SetupDone&&) = delete;
  SetupDone(const SetupDone&) = delete;
  SetupDone& operator=(const SetupDone&) = delete;
  ~SetupDone();

 private:
  SetupCounter counter_;
};

}  // namespace qz::tasks
