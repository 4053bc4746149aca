// The working test and the guarded stop of an idle harness, shared by the idle reaper, the put-away release
// and keep-awake.

#include "daemon/engine/base/idle.hpp"

#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

bool is_working(const SessionPtr& session) {
  if (session->read_meta([](const auto& m) { return m.state == protocol::ids::SessionState::running; })) return true;
  std::optional<LiveAdapter> live = session->live_copy();
  if (!live) return false;
  return live->adapter->busy_in_background(*live->handle);
}

std::uint64_t active_turns(const SessionTable& table) {
  std::uint64_t active = 0;
  for (const auto& s : table.chats()) {
    auto state = s->read_meta([](const auto& m) { return m.state; });
    if (state == protocol::ids::SessionState::running || state == protocol::ids::SessionState::requires_action)
      ++active;
  }
  return active;
}

rt::awaitable<void> stop_idle(std::string session_id, SessionPtr session) {
  auto live_guard = co_await session->hold_live();
  std::optional<LiveAdapter> taken;
  {
    auto turn = co_await session->hold_turn();
    // With both locks held no prompt reaches the harness and the pump hands over no event, so the chat's
    // state cannot move under this test.
    const bool idle = session->read_meta(
        [](const auto& m) { return m.state == protocol::ids::SessionState::idle && m.pending_approvals == 0; });
    session->with_live([&](std::optional<LiveAdapter>& live) {
      // The slot and the chat's pump hold the handle; a third holder is an operation still using it.
      if (idle && live && live->handle.use_count() <= 2 && !live->adapter->busy_in_background(*live->handle))
        taken = std::exchange(live, std::nullopt);
    });
  }
  if (!taken) co_return;
  log::info(targets::kReaper, "stopping an idle agent process; the next prompt resumes it",
            {log::kv("session", session_id)});
  auto shutting = taken->adapter->shutdown(taken->handle);
  auto shut = co_await std::move(shutting);
  if (!shut.ok()) {
    const std::string error = shut.error().to_string();
    log::warn(targets::kReaper, "stopping an idle agent process failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
  // Dropping it gives up a shared runtime's lease; the pump stops an adapter of its own once its stream ends.
  taken.reset();
}

}  // namespace qz::engine
