#pragma once
// The keep-awake service: every few seconds it counts the chats at work and the task setups in progress and
// hands the count to the power state, which takes, keeps or releases the machine's idle-sleep inhibitor.

#include <chrono>
#include <cstdint>
#include <memory>

#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/power/power.hpp"
#include "daemon/engine/worktrees/setups.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class KeepAwake : public std::enable_shared_from_this<KeepAwake> {
 public:
  KeepAwake(rt::Executor ex, std::shared_ptr<SessionTable> table, SetupCounter setups,
            std::shared_ptr<power::Power> power);

  // The inhibitor's state, by the user's mode.
  power::Power& power() { return *power_; }
  // Replaces the power state; only before the engine is shared (tests give their own platform).
  void use_power(std::shared_ptr<power::Power> power) { power_ = std::move(power); }
  // One pass: the working chats plus the running task setups, applied to the power state; returns that
  // count. Blocks (the inhibitor): call it where blocking is allowed.
  std::uint32_t keep_awake_pass();
  // Spawns the keep-awake task: a pass at once, then one every `period` (see power::next_firing).
  void start(std::chrono::milliseconds period = power::kKeepAwakePeriod);
  // Daemon exit: the task stops; a later start does not run.
  rt::awaitable<void> stop();

 private:
  const rt::Executor ex_;
  const std::shared_ptr<SessionTable> table_;
  const SetupCounter setups_;
  std::shared_ptr<power::Power> power_;
  // The keep-awake loop; it holds the service weakly.
  rt::TaskGroup power_tasks_;
};

}  // namespace qz::engine
