#pragma once
// The keep-awake service: every few seconds it counts the chats at work and the task setups in progress and
// hands the count to the power state, which takes, keeps or releases the machine's idle-sleep inhibitor.
// It also answers the daemon's status: the turns at work, the inhibitor's state and the telemetry setting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/engine/base/p2p_status.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/power/power.hpp"
#include "daemon/engine/worktrees/setups.hpp"
#include "protocol/gateway.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"
#include "telemetry/setting.hpp"

namespace qz::engine {

// What `system.status` reports, each part read on its own (no common lock).
struct SystemStatus {
  std::uint64_t active_turns = 0;
  protocol::gateway::KeepAwakeStatus keep_awake;
  telemetry::TelemetryStatus telemetry;
  std::optional<P2pListening> p2p;  // none here: the daemon's P2P listener tells it, once it listens
};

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
  // The turns running, the keep-awake state and the telemetry setting. Blocks (the inhibitor, files).
  SystemStatus system_status();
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
