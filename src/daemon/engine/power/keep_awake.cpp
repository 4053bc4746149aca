// The keep-awake task: every few seconds it counts the chats at work and the task setups in progress and
// hands the count to `power`, which takes, keeps or releases the machine's idle-sleep inhibitor.

#include "daemon/engine/power/keep_awake.hpp"

#include <exception>

#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

KeepAwake::KeepAwake(rt::Executor ex, std::shared_ptr<SessionTable> table, SetupCounter setups,
                     std::shared_ptr<power::Power> power)
    : ex_(std::move(ex)), table_(std::move(table)), setups_(std::move(setups)), power_(std::move(power)) {}

std::uint32_t KeepAwake::keep_awake_pass() {
  std::uint32_t running = 0;
  for (const auto& session : table_->chats())
    if (is_working(session)) ++running;
  const std::uint32_t setups = setups_->load();
  running = setups > UINT32_MAX - running ? UINT32_MAX : running + setups;
  power_->apply(running);
  return running;
}

SystemStatus KeepAwake::system_status() {
  SystemStatus out;
  out.active_turns = active_turns(*table_);
  out.keep_awake = power_->status();
  out.telemetry = telemetry::status();
  return out;
}

void KeepAwake::start(std::chrono::milliseconds period) {
  std::weak_ptr<KeepAwake> weak = shared_from_this();
  power_tasks_.spawn(ex_, [weak, period]() -> rt::awaitable<void> {
    auto due = rt::Clock::now();
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      auto pass = rt::spawn_blocking([self] {
        try {
          self->keep_awake_pass();
        } catch (const std::exception& e) {
          // A failed pass must not end the task: the next one tries again.
          std::string error = e.what();
          log::warn(targets::kPower, "keep-awake pass failed", {log::kv("error", error)});
        }
      });
      co_await std::move(pass);
      self.reset();
      due = power::next_firing(due, rt::Clock::now(), period);
      co_await rt::sleep_until(due);
    }
  });
}

rt::awaitable<void> KeepAwake::stop() {
  auto stopping = power_tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace qz::engine
