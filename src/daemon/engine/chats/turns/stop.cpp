// Stopping a chat's turn, and taking its harness back to an earlier one. Neither starts a harness.

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/turns/turns.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

rt::awaitable<Result<void>> Turns::interrupt(std::string session_id, bool cancel_queued) {
  auto self = shared_from_this();
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  std::optional<LiveAdapter> live = session->live_copy();
  if (!live) {
    // Only to word the refusal: it reads whether the chat could be resumed.
    auto refuse = [self, session, session_id] { return self->table_->require_live(session, session_id); };
    auto refusing = rt::spawn_blocking(std::move(refuse));
    auto r = co_await std::move(refusing);
    if (!r.ok()) co_return r.error();
    live = std::move(*r);
  }
  auto interrupting = live->adapter->interrupt(live->handle, cancel_queued);
  auto done = co_await std::move(interrupting);
  if (!done.ok()) co_return adapter_err(done.error());
  co_return ok();
}

rt::awaitable<Result<void>> Turns::user_interrupt(std::string session_id, bool cancel_queued) {
  auto self = shared_from_this();
  if (table_->get_session(session_id)) {
    auto pausing = ports_.collab->pause_reception(session_id);
    co_await std::move(pausing);
  }
  auto op = interrupt(std::move(session_id), cancel_queued);
  auto stopped = co_await std::move(op);
  co_return stopped;
}

rt::awaitable<Result<void>> Turns::rewind(std::string session_id, std::string turn) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  // Never starts a harness: the running one goes back, or the call is refused.
  auto self = shared_from_this();
  auto finding =
      rt::spawn_blocking([self, session, session_id] { return self->table_->require_live(session, session_id); });
  auto live = co_await std::move(finding);
  if (!live.ok()) co_return std::move(live).error();
  auto op = live->adapter->rewind(live->handle, std::move(turn));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return adapter_err(back.error());
  co_return ok();
}

}  // namespace qz::engine
