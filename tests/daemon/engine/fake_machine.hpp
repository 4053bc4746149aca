#pragma once
// A scripted machine for keep-awake: its inhibitor is /dev/null or a refusal, its power source and its
// clock are set by hand.

#include <fcntl.h>

#include <chrono>
#include <optional>
#include <string>

#include "daemon/engine/power/power.hpp"

namespace qz::engine::testing {

// What the scripted machine does; shared with the Power that uses it.
struct Machine {
  std::optional<std::string> refuse;  // the inhibitor's refusal text, or none to grant it
  std::optional<bool> on_battery;
  std::chrono::steady_clock::time_point now{};
  int holds_taken = 0;

  engine::power::Platform platform() {
    return engine::power::Platform{
        [this](std::string_view) -> Result<sys::Hold> {
          if (refuse) return Error(*refuse);
          ++holds_taken;
          return sys::Hold(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        },
        [this] { return on_battery; },
        [this] { return now; },
    };
  }
};

}  // namespace qz::engine::testing
