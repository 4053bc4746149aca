// Requests the agent sends us: permissions, elicitation forms and Cursor's questions and plans wait for
// the user as approvals and are answered exactly once (by the user, or as cancelled by a turn cancel);
// every other request is declined at once so the agent never waits on us.

#include "adapters/agents/acp/cursor_map.hpp"
#include "adapters/agents/acp/map.hpp"
#include "adapters/agents/acp/shared.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

using json::Value;
namespace ev = protocol::events;
namespace approvals = protocol::approvals;
using protocol::ids::SessionState;

// A request we serve whose parameters we can't use: the agent gets -32602 and the user a notice.
void reject_invalid(Shared& sh, const std::string& raw, const codec::RequestId& id, const std::string& method,
                    const std::string& why) {
  sh.send_line(codec::acp_codec.encode_error_response(id, -32602, "invalid " + method + " request: " + why));
  sh.sink.notice("warn", "acp: invalid `" + method + "` request was declined: " + why);
  log::debug(kTarget, "invalid server request", {log::kv("raw", raw)});
}

// A method we don't serve: declined at once so the agent never waits on us.
void decline_unsupported(Shared& sh, const std::string& raw, const codec::RequestId& id, const std::string& method) {
  log::warn(kTarget, "acp: unhandled/unsupported server request `" + method + "` (id " + id.display() + "), declining");
  // -32601 is JSON-RPC's code for a method not found.
  sh.send_line(codec::acp_codec.encode_error_response(id, -32601, method + " not supported by this client"));
  sh.emit(ev::Notice{"warn", "acp: unhandled server request `" + method + "` was declined"}, raw);
}

// With `m` held: registers the request, or answers it as cancelled while the running turn is cancelled.
void register_pending_locked(Shared& sh, const std::string& raw, PendingApproval p, approvals::ApprovalSubject subject,
                             std::optional<std::string> reason, Value extras) {
  // A request that comes in after the cancel was sent is answered here without an entry or an
  // event, so the user is not asked about a turn that is already ending.
  if (sh.turns.active && sh.turns.cancel_sent) {
    auto line = encode_pending_response(p, approvals::CancelTurn{}, true);
    if (line.ok()) sh.send_line(line.value());
    return;
  }
  approvals::ApprovalRequest req;
  req.id = approvals::new_approval_id();
  req.session = sh.session_id;
  // Empty when the agent asks while no turn runs.
  req.turn = sh.turns.active.value_or("");
  req.subject = std::move(subject);
  req.reason = std::move(reason);
  req.extras = std::move(extras);
  // The entry is made before the event goes out, and respond takes the same lock, so an answer to
  // the event finds it. `req.id` must also be read before `req` is moved away below.
  sh.approvals.emplace(req.id, std::move(p));
  sh.emit(ev::ApprovalRequested{std::move(req)}, raw);
  // The way back to running is in respond and handle_cancel_request, once the last approval is
  // gone.
  set_state_locked(sh, SessionState::requires_action, raw);
}

}  // namespace

// Permissions take a path of their own, because their subject comes from the tool call. The three
// other served methods are first mapped to an InteractionRequest without the lock and then share
// the end of the function. `sh.m` must not be held by the caller, as it is taken here.
void handle_agent_request(Shared& sh, const std::string& raw, const codec::RequestId& id, const std::string& method,
                          const Value& params) {
  std::optional<protocol::interactions::InteractionRequest> interaction;
  PendingApproval p{.request_id = id, .interaction = std::nullopt};
  if (method == "session/request_permission") {
    p.kind = PendingKind::permission;
    p.options = map::read_permission_options(params);
    // A missing toolCall becomes an empty object, so the request still reaches the user instead of
    // being declined.
    const Value tool_call = params.is_object() && params.contains("toolCall") ? params["toolCall"] : Value::object();
    std::optional<std::string> reason;
    if (params.is_object()) {
      const Value* d = nullptr;
      try {
        // at() throws when a step of the path is missing. The description is optional, so the
        // exception only leaves `reason` empty.
        d = &params.at(json::Value::json_pointer("/_meta/permission/description"));
      } catch (...) {}
      if (d != nullptr && d->is_string()) reason = d->get<std::string>();
    }
    std::lock_guard l(sh.m);
    register_pending_locked(sh, raw, std::move(p), map::tool_call_update_to_approval_subject(tool_call),
                            std::move(reason), params);
    return;
  }
  // A placeholder: each served method overwrites it, and the last branch returns before it is
  // read.
  Result<protocol::interactions::InteractionRequest> mapped = Error("unset");
  if (method == "elicitation/create") {
    p.kind = PendingKind::elicitation;
    mapped = map::elicitation_to_interaction(params);
  } else if (method == "cursor/ask_question") {
    p.kind = PendingKind::cursor_question;
    mapped = map::cursor_question_to_interaction(params);
  } else if (method == "cursor/create_plan") {
    p.kind = PendingKind::cursor_plan;
    mapped = map::cursor_plan_to_interaction(params);
  } else {
    decline_unsupported(sh, raw, id, method);
    return;
  }
  if (!mapped.ok()) {
    reject_invalid(sh, raw, id, method, mapped.error().message());
    return;
  }
  // Copied before the move below: the pending entry needs the interaction later to check and
  // encode the answer, while the event gets its own.
  p.interaction = mapped.value();
  Value extras = params;
  std::lock_guard l(sh.m);
  register_pending_locked(sh, raw, std::move(p), approvals::InteractionSubject{std::move(mapped).value()}, std::nullopt,
                          std::move(extras));
}

// The agent withdraws a request of its own. A missing or unusable id, or one that matches no
// pending approval, such as one already answered, is ignored.
void handle_cancel_request(Shared& sh, const std::string& raw, const Value& params) {
  const Value* rid = params.is_object() && params.contains("requestId") ? &params["requestId"] : nullptr;
  auto id = rid != nullptr ? codec::RequestId::from_value(*rid) : std::nullopt;
  if (!id) return;
  std::lock_guard l(sh.m);
  for (auto it = sh.approvals.begin(); it != sh.approvals.end(); ++it) {
    // The map is keyed by our approval id, but the agent knows only its request id, hence the
    // search.
    if (!(it->second.request_id == *id)) continue;
    // Cancellation is cooperative: the agent still waits for an answer, the cancelled one.
    const std::string approval = it->first;
    if (auto line = encode_pending_response(it->second, approvals::CancelTurn{}, true); line.ok())
      sh.send_line(line.value());
    // The approval's id was copied first, because the erase destroys the key that the event still
    // needs.
    sh.approvals.erase(it);
    sh.emit(ev::ApprovalResolved{approval, "cancel-turn"}, raw);
    // With two approvals pending, the first to go leaves the state at requires_action; only the
    // second brings back running. Without an active turn the state is left alone.
    if (sh.approvals.empty() && sh.turns.active) set_state_locked(sh, SessionState::running, "");
    return;
  }
}

// Builds the response line only; the caller sends it and removes the entry. `cancelled` overrides
// whatever decision was given. All kinds but permission read `p.interaction`, which
// handle_agent_request sets before it registers them.
Result<std::string> encode_pending_response(const PendingApproval& p, const approvals::ApprovalDecision& given,
                                            bool cancelled) {
  const approvals::ApprovalDecision d = cancelled ? approvals::ApprovalDecision(approvals::CancelTurn{}) : given;
  Value result;
  switch (p.kind) {
    case PendingKind::permission: {
      std::optional<std::string> option;
      // When no offered option fits the decision, the agent gets the cancelled outcome rather than
      // the user an error. A match gives {"outcome":{"outcome":"selected","optionId":...}}.
      if (!cancelled) option = map::select_permission_option(p.options, d);
      Value outcome = option ? Value{{"outcome", "selected"}, {"optionId", *option}} : Value{{"outcome", "cancelled"}};
      result = Value{{"outcome", std::move(outcome)}};
      break;
    }
    case PendingKind::elicitation: {
      auto r = map::elicitation_response(*p.interaction, d);
      if (!r.ok()) return std::move(r).error();
      result = std::move(r).value();
      break;
    }
    case PendingKind::cursor_question: {
      auto r = map::cursor_question_response(*p.interaction, d);
      if (!r.ok()) return std::move(r).error();
      result = std::move(r).value();
      break;
    }
    case PendingKind::cursor_plan: {
      // cursor_plan_response returns no error of its own, so the decision is checked here first.
      if (auto v = p.interaction->validate_decision(d); !v.ok()) return std::move(v).error();
      result = map::cursor_plan_response(d);
      break;
    }
  }
  return codec::acp_codec.encode_response(p.request_id, std::move(result));
}

// CancelTurn ends the whole turn and then answers this approval if it is still open; any other
// decision answers this approval alone.
rt::awaitable<Result<void>> AcpAdapter::respond(HandlePtr h, std::string approval_id,
                                                approvals::ApprovalDecision decision) {
  auto sh = acp(*h).shared;
  const Error unknown(ErrorKind::not_found, "acp: no pending approval with id " + approval_id);
  if (std::holds_alternative<approvals::CancelTurn>(decision)) {
    {
      // Checked first so that an unknown id does not cancel a turn. The lock is let go before
      // cancel_turns, so the entry has to be looked up again afterwards.
      std::lock_guard l(sh->m);
      if (!sh->approvals.count(approval_id)) co_return unknown;
    }
    cancel_turns(*sh, false);
    std::lock_guard l(sh->m);
    auto it = sh->approvals.find(approval_id);
    // Gone in the meantime means it was already answered, which is what the caller wanted, so this
    // is a success.
    if (it == sh->approvals.end()) co_return ok();
    auto line = encode_pending_response(it->second, decision, true);
    if (!line.ok()) co_return std::move(line).error();
    if (!sh->send_line(line.value())) co_return Error(ErrorKind::closed, "acp agent writer channel closed");
    sh->approvals.erase(it);
    sh->emit(ev::ApprovalResolved{approval_id, "cancel-turn"}, line.value());
    co_return ok();
  }
  // Held to the end with no co_await in between, so the lookup, the send and the erase are one
  // step and two callers cannot both answer the request.
  std::lock_guard l(sh->m);
  auto it = sh->approvals.find(approval_id);
  if (it == sh->approvals.end()) co_return unknown;
  // A decision that arrives after the turn's cancel is replaced by the cancelled answer, and the
  // summary below names what was sent, not what the user chose.
  const bool cancelled = sh->turns.active && sh->turns.cancel_sent;
  auto line = encode_pending_response(it->second, decision, cancelled);
  // The entry stays registered when the decision does not fit the request, so the user can answer
  // again.
  if (!line.ok()) co_return Error(ErrorKind::invalid_params, line.error().message());
  if (!sh->send_line(line.value())) co_return Error(ErrorKind::closed, "acp agent writer channel closed");
  // Erased only after the send succeeded; a closed writer leaves the approval pending.
  sh->approvals.erase(it);
  const std::string summary =
      approvals::decision_summary(cancelled ? approvals::ApprovalDecision(approvals::CancelTurn{}) : decision);
  sh->emit(ev::ApprovalResolved{approval_id, summary}, line.value());
  if (sh->approvals.empty() && sh->turns.active) set_state_locked(*sh, SessionState::running, "");
  co_return ok();
}

}  // namespace qz::adapters::agents::acp::adapter
