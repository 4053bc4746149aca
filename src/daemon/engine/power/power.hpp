#pragma once
// Keep-awake: whether the daemon holds the machine's idle-sleep inhibitor, by the user's mode and the
// number of working agents.
//
// Locks. `mode` and `state` each sit behind an ordinary mutex. status() takes the mode mutex inside the
// state mutex; apply() and set_mode() take them one after the other, never nested; nobody takes `state`
// while holding `mode`. The inhibitor is taken and released only under the state mutex. set_mode() runs
// under a mutex of its own, taken before any other, so concurrent changes leave the stored row and the
// live mode naming the same mode.
//
// Every call blocks (the inhibitor's bus call, the power-supply files, set_mode's database write): call
// them where blocking is allowed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/settings.hpp"
#include "protocol/gateway.hpp"
#include "support/error.hpp"
#include "sys/power.hpp"

namespace qz::engine::power {

using protocol::gateway::KeepAwakeMode;
using protocol::gateway::KeepAwakeStatus;

inline constexpr std::string_view kHoldReason = "Quillory: agents are working";
inline constexpr std::uint64_t kDefaultReleaseSecs = 120;
// How often the keep-awake task counts the working chats.
inline constexpr std::chrono::milliseconds kKeepAwakePeriod{5000};

// When the keep-awake task fires next, given the time the last firing was due and the time its pass
// ended: one period after the due time, or at once when that is already past. A late firing is followed
// by the next one a full period later; missed firings are not caught up.
std::chrono::steady_clock::time_point next_firing(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds period);

// What keep-awake needs of the machine; tests give their own.
struct Platform {
  std::function<Result<sys::Hold>(std::string_view reason)> hold;
  std::function<std::optional<bool>()> on_battery;
  std::function<std::chrono::steady_clock::time_point()> now;

  // logind's idle inhibitor, the power-supply class folder and the steady clock.
  static Platform system();
};

// Whole seconds from the text of QZ_KEEP_AWAKE_RELEASE_SECS (null: unset): an unsigned decimal after
// trimming white space, with an optional "+"; anything else gives the default.
std::uint64_t release_delay_secs(const char* value);

// The mode of the `keep_awake` setting; a missing row, a failed read or an unknown name give
// while_agents_run.
KeepAwakeMode stored_mode(core::db::SettingStore& db);

class Power {
 public:
  Power(std::shared_ptr<core::db::SettingStore> db, KeepAwakeMode mode, Platform platform = Platform::system());

  KeepAwakeMode mode() const;
  // Takes, keeps or releases the inhibitor for `running` working agents by the current mode.
  void apply(std::uint32_t running);
  KeepAwakeStatus status() const;
  // Stores the mode as the `keep_awake` setting, then makes it live and applies it at once with the last
  // running count. A failed write changes nothing and is returned.
  Result<KeepAwakeStatus> set_mode(KeepAwakeMode mode);

  const std::shared_ptr<core::db::SettingStore> db;

 private:
  struct State {
    std::optional<std::string> last_error;
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    std::optional<sys::Hold> hold;
    std::uint32_t running = 0;
  };
  void take_hold(State& st, KeepAwakeMode mode);
  void release_hold(State& st, KeepAwakeMode mode);

  Platform platform_;
  std::mutex change_mutex_;
  mutable std::mutex mode_mutex_;
  KeepAwakeMode mode_;
  mutable std::mutex state_mutex_;
  State state_;
};

}  // namespace qz::engine::power
