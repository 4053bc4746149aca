// Collaboration delivery's prompt: composed under the chat's turn lock, so it never cuts into a user's
// prompt or steering and its gate decides on the record as the lock holder sees it.

#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/turns/turns.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace {

rt::awaitable<Result<void>> hand_over(std::function<rt::awaitable<Result<void>>()> handed) {
  auto handing = handed();
  auto done = co_await std::move(handing);
  if (!done.ok()) co_return adapter_err(done.error());
  co_return ok();
}

}  // namespace

rt::awaitable<Result<Turns::GatedPrompt>> Turns::prompt_unlogged_gated(std::string session_id, PromptGate gate) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  auto waiting = ports_.setups->wait(session_id);
  auto setup = co_await std::move(waiting);
  if (!setup.ok()) co_return internal(setup.error().to_string());

  auto bringing = launcher_->ensure_live(session_id, session);
  auto brought = co_await std::move(bringing);
  if (!brought.ok()) co_return brought.error();
  LiveAdapter live = std::move(*brought);

  GatedPrompt out;
  auto turn = co_await session->hold_turn();
  auto asking = gate(session->meta_copy());
  std::optional<std::string> text = co_await std::move(asking);
  if (!text) co_return out;
  adapters::ContentBlocks blocks{protocol::items::TextBlock{std::move(*text)}};
  // Waiting for the hand-over here would hold the turn lock, and with it the chat's events, for as long as
  // a turn queued behind the running one waits: the caller awaits it after the lock is released.
  auto sending = live.adapter->prompt_tracked(live.handle, std::move(blocks));
  auto sent = co_await std::move(sending);
  out.sent = true;
  if (!sent.ok()) {
    out.accepted = adapter_err(sent.error());
    co_return out;
  }
  prompt_marks_->mark(session_id, core::now_ms());
  if (sent->handed) out.handed = [handed = std::move(sent->handed)] { return hand_over(handed); };
  co_return out;
}

}  // namespace qz::engine
