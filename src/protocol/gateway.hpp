#pragma once
// Machine-level records of the gateway's settings screens: keep-awake.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/record.hpp"

namespace qz::protocol::gateway {

// When the daemon keeps the machine from idle sleep. Stored as its name in a JSON string.
enum class KeepAwakeMode { while_agents_run, always, never };
QZ_JSON_ENUM(KeepAwakeMode, while_agents_run, always, never)

// Always written with all five keys; an absent reason or power source is null.
struct KeepAwakeStatus {
  KeepAwakeMode mode = KeepAwakeMode::while_agents_run;
  bool holding = false;
  std::uint32_t running = 0;  // working agents at the last application
  std::optional<std::string> reason;  // why the last attempt to hold failed
  std::optional<bool> on_battery;     // none: the power source is unknown
  bool operator==(const KeepAwakeStatus&) const = default;
};
QZ_JSON_RECORD(KeepAwakeStatus, (mode, holding, running, reason, on_battery))

}  // namespace qz::protocol::gateway
