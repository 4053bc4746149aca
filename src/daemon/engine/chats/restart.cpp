// Bringing a chat's harness back on request, and rewinding it to an earlier turn.

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"

namespace qz::engine {

namespace ev = protocol::events;

rt::awaitable<Result<protocol::session::SessionMeta>> Chats::restart(std::string session_id) {
  SessionPtr session = get_daemon_session(session_id);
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

rt::awaitable<Result<void>> Chats::rewind(std::string session_id, std::string turn) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  // Never starts a harness: the running one goes back, or the call is refused.
  auto self = shared_from_this();
  auto finding = rt::spawn_blocking([self, session, session_id] { return self->table_->require_live(session, session_id); });
  auto live = co_await std::move(finding);
  if (!live.ok()) co_return std::move(live).error();
  auto op = live->adapter->rewind(live->handle, std::move(turn));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return adapter_err(back.error());
  co_return ok();
}

}  // namespace qz::engine
