// Bringing a chat's harness back on request.

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"

namespace qz::engine {

namespace ev = protocol::events;

rt::awaitable<Result<protocol::session::SessionMeta>> Launcher::restart(std::string session_id) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  const std::uint64_t starts_before = session->bring_ups.load();
  const bool was_live = session->live_copy().has_value();
  {
    auto op = ensure_live(session_id, session);
    auto live = co_await std::move(op);
    if (!live.ok()) co_return std::move(live).error();
  }
  // Only a start made while this call waited is recorded, once however many restarts shared it; a harness
  // that was already running is left as it was.
  if (!was_live) {
    auto turn = co_await session->hold_turn();
    const std::uint64_t starts = session->bring_ups.load();
    if (starts > starts_before && session->record_starts(starts)) {
      ev::EventPayload started = ev::AgentStarted{};
      auto op = hub_->on_event_inner(session_id, session, std::move(started), std::nullopt, false);
      co_await std::move(op);
    }
  }
  co_return session->meta_copy();
}

}  // namespace qz::engine
