// The user's answer to a pending approval, on its way to the harness that asked.

#include "daemon/engine/engine.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

rt::awaitable<Result<void>> Engine::respond_approval(std::string approval_id,
                                                    protocol::approvals::ApprovalDecision decision) {
  {
    if (approvals_.is_orphaned(approval_id))
      co_return orphaned("approval " + approval_id +
                         " was raised by a process that died with a previous daemon instance; it can never be answered");
  }
  std::optional<protocol::approvals::ApprovalRequest> request = approvals_.find(approval_id);
  if (!request) co_return not_found("no pending approval " + approval_id);

  // Only an interaction's answer has a shape to check; other answers go to the harness as they came.
  if (const auto* i = std::get_if<protocol::approvals::InteractionSubject>(&request->subject)) {
    if (auto valid = i->request.validate_decision(decision); !valid.ok())
      co_return invalid_params(valid.error().message());
  }

  SessionPtr session = get_daemon_session(request->session);
  if (!session) co_return not_found("unknown session " + request->session);

  std::optional<LiveAdapter> live = session->live_copy();
  if (!live) {
    // The refusal says whether the chat can be resumed, which reads the database.
    auto self = shared_from_this();
    std::string session_id = request->session;
    auto op = rt::spawn_blocking([self, session, session_id] { return self->require_live(session, session_id); });
    auto checked = co_await std::move(op);
    if (!checked.ok()) co_return std::move(checked).error();
    live = std::move(checked).value();
  }

  auto op = live->adapter->respond(live->handle, approval_id, std::move(decision));
  auto sent = co_await std::move(op);
  if (!sent.ok()) co_return adapter_err(sent.error());
  co_return ok();
}

std::vector<protocol::approvals::ApprovalRequest> Engine::pending_approvals() { return approvals_.pending(); }

}  // namespace qz::engine
