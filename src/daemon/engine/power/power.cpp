/*
 * Decides when the machine's idle sleep is held off. apply() records the count of working agents,
 * then takes, keeps or releases the hold by the mode; set_mode() runs it again with the last count
 * so that a new mode shows at once. In while_agents_run the release lags behind the last working
 * agent. A hold that could not be taken is tried again at the next apply() that still wants one.
 */
#include "daemon/engine/power/power.hpp"

#include <cstdlib>

#include "core/db/settings.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::engine::power {

namespace {}

Platform Platform::system() {
  return Platform{
      [](std::string_view reason) { return sys::hold(reason); },
      [] { return sys::power_source(); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

std::uint64_t release_delay_secs(const char* value) {
  if (!value || !text::is_valid_utf8(value)) return kDefaultReleaseSecs;
  std::string_view s = text::trim(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultReleaseSecs;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultReleaseSecs;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + d cannot wrap. With n at 1844674407370955161,
    // a digit of 5 still passes and gives UINT64_MAX, while a 6 gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefaultReleaseSecs;
    n = n * 10 + d;
  }
  return n;
}

std::chrono::steady_clock::time_point next_firing(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds period) {
  // Near the end of the clock's range due + period would overflow, so the answer stays at the
  // maximum.
  if (due > std::chrono::steady_clock::time_point::max() - period) return std::chrono::steady_clock::time_point::max();
  const auto next = due + period;
  // With a 5 s period and a firing due at 10 s, a pass that ends at 12 s is followed at 15 s; one
  // that ends at 18 s is followed at once, and the firing after that is due at 23 s.
  return now > next ? now : next;
}

KeepAwakeMode stored_mode(core::db::SettingStore& db) {
  return json::enum_from_name<KeepAwakeMode>(core::db::read_keep_awake(db)).value_or(KeepAwakeMode::while_agents_run);
}

Power::Power(std::shared_ptr<core::db::SettingStore> database, KeepAwakeMode mode, Platform platform)
    : db(std::move(database)), platform_(std::move(platform)), mode_(mode) {}

KeepAwakeMode Power::mode() const {
  std::lock_guard g(mode_mutex_);
  return mode_;
}

void Power::take_hold(State& st, KeepAwakeMode mode) {
  auto h = platform_.hold(kHoldReason);
  const std::string_view m = json::enum_name(mode);
  if (h.ok()) {
    log::info(targets::kPower, "keeping the machine awake", {log::kv("mode", m), log::kv("running", st.running)});
    st.hold.emplace(std::move(h).value());
    st.last_error.reset();
    return;
  }
  std::string text = h.error().to_string();
  // Passes repeat every few seconds, so a lasting failure is logged only when its text changes.
  if (st.last_error != text)
    log::warn(targets::kPower, "can't keep the machine awake",
              {log::kv("mode", m), log::kv("running", st.running), log::kv("error", text)});
  st.last_error = std::move(text);
}

void Power::release_hold(State& st, KeepAwakeMode mode) {
  const std::string_view m = json::enum_name(mode);
  log::info(targets::kPower, "releasing the keep-awake hold", {log::kv("mode", m)});
  st.hold.reset();
  st.idle_since.reset();
}

void Power::apply(std::uint32_t running) {
  const KeepAwakeMode m = mode();
  std::lock_guard g(state_mutex_);
  State& st = state_;
  st.running = running;
  const auto now = platform_.now();
  switch (m) {
    case KeepAwakeMode::always:
      if (!st.hold) take_hold(st, m);
      return;
    case KeepAwakeMode::never:
      if (st.hold) release_hold(st, m);
      st.last_error.reset();
      return;
    case KeepAwakeMode::while_agents_run: break;
  }
  if (running > 0) {
    st.idle_since.reset();
    if (!st.hold) take_hold(st, m);
    return;
  }
  if (!st.hold) {
    st.last_error.reset();
    return;
  }
  // The wait starts at the first pass that finds no agent working, and a pass in this mode that
  // finds one clears it. With a delay of 120 and idleness first seen at 0 s, the pass at 115 s
  // keeps the hold and the one at 120 s releases it; a delay of 0 releases at once.
  if (!st.idle_since) st.idle_since = now;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *st.idle_since).count();
  const std::uint64_t waited = idle < 0 ? 0 : static_cast<std::uint64_t>(idle);
  if (waited < release_delay_secs(std::getenv("QZ_KEEP_AWAKE_RELEASE_SECS"))) return;
  release_hold(st, m);
  st.last_error.reset();
}

KeepAwakeStatus Power::status() const {
  std::lock_guard g(state_mutex_);
  KeepAwakeStatus s;
  s.mode = mode();
  s.holding = state_.hold.has_value();
  s.running = state_.running;
  s.reason = state_.last_error;
  s.on_battery = platform_.on_battery();
  return s;
}

Result<KeepAwakeStatus> Power::set_mode(KeepAwakeMode m) {
  std::lock_guard change(change_mutex_);
  QZ_TRY_VOID(db->set_setting(core::db::kKeepAwakeKey, json::to_text(m)));
  {
    std::lock_guard g(mode_mutex_);
    mode_ = m;
  }
  std::uint32_t running = 0;
  {
    // The lock ends with this block because apply() takes the same non-recursive mutex.
    std::lock_guard g(state_mutex_);
    running = state_.running;
  }
  apply(running);
  return status();
}

}  // namespace qz::engine::power
