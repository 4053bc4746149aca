// The operations on a live chat: its turns (prompt, steer, interrupt), answers to approvals, model and
// effort changes, goals, and what the chat reports of itself (capabilities, its thread id, its events).

#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;

namespace {

// A null handle and one from another adapter both throw: this is a mistake of the caller, not an
// error to report to the chat.
std::shared_ptr<CodexHandle> own(const HandlePtr& h) {
  auto p = std::dynamic_pointer_cast<CodexHandle>(h);
  if (!p) throw BrokenInvariant("CodexAdapter methods are only ever called with a handle it made");
  return p;
}

// Works with Codex's own turn id, not the "t-" id the chat knows. Having no running turn is an
// error here, which interrupt passes on and respond turns into a notice.
rt::awaitable<Result<void>> interrupt_active(SharedPtr sh) {
  auto native = sh->active_native_turn_id();
  if (!native) co_return Error(ErrorKind::invalid_params, "codex: no active turn to interrupt");
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  params["turnId"] = *native;
  auto answer = co_await send_request(sh, "turn/interrupt", std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return ok();
}

// Does not take the turn lock itself; set_model and set_effort already hold it when they call
// this.
rt::awaitable<Result<void>> settings_update(std::shared_ptr<CodexHandle> h, json::Value params) {
  auto answer = co_await send_request(h->shared, "thread/settings/update", std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return ok();
}

rt::awaitable<Result<void>> goal_request(SharedPtr sh, std::string method, std::optional<std::string> objective) {
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  // Setting a goal sends its text; clearing one passes none, and the member is left out.
  if (objective) params["objective"] = *objective;
  auto answer = co_await send_request(sh, std::move(method), std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return ok();
}

}  // namespace

rt::awaitable<Result<std::string>> CodexAdapter::prompt(HandlePtr hp, ContentBlocks content) {
  auto h = own(hp);
  auto sh = h->shared;
  // Held until the prompt returns, so prompts are started one at a time and no model or effort
  // change falls between sending one and getting its answer.
  auto turn_guard = co_await h->turn_lock->lock();
  json::Value input = json::Value::array();
  for (const auto& b : content) input.push_back(requests::content_block_to_user_input(b));
  // The chat's id for the turn is made before Codex has given its own. It travels in the pending
  // entry, so the answer to "turn/start" can be tied to it.
  std::string turn = "t-" + text::uuid_v4();
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  params["input"] = std::move(input);
  auto [tx, rx] = rt::Oneshot<Outcome>::channel();
  PendingRequest entry;
  entry.kind = PendingRequest::Kind::turn_start;
  entry.reply.emplace(std::move(tx));
  entry.turn_id = turn;
  // Queued by hand with its own reply channel, not through send_request, because the entry has to
  // carry the turn id.
  auto id = sh->queue_request("turn/start", std::move(params), std::move(entry));
  if (!id.ok()) co_return std::move(id).error();
  auto answer = co_await await_pending(sh, id.value(), "turn/start", std::move(rx));
  if (!answer.ok()) co_return std::move(answer).error();
  // Codex answers a prompt made while a turn runs with that turn, which the prompt then joined.
  if (auto native = read::str_at(answer.value(), "/turn/id")) {
    // If the running turn is known as "t-1" and this prompt made "t-2", Codex answers with the
    // native id of the first, the lookup gives "t-1" and that is returned. When the lookup finds
    // nothing, the new id stands.
    std::lock_guard l(sh->m);
    if (auto joined = sh->our_turn_id(*native)) turn = *joined;
  }
  co_return turn;
}

rt::awaitable<Result<void>> CodexAdapter::steer(HandlePtr hp, ContentBlocks content) {
  // Steering does not take the turn lock, so it need not wait for a prompt or a settings change
  // that holds it.
  auto sh = own(hp)->shared;
  auto native = sh->active_native_turn_id();
  if (!native) co_return Error(ErrorKind::invalid_params, "codex: no active turn to steer");
  std::string text;
  // Only text blocks are used, joined by newlines: "a" and "b" become "a\nb". Other kinds of block
  // are skipped.
  for (const auto& b : content)
    if (const auto* t = std::get_if<protocol::items::TextBlock>(&b)) text += (text.empty() ? "" : "\n") + t->text;
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = text;
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  // Ties the text to the turn read above, which may have ended by the time the request arrives.
  params["expectedTurnId"] = *native;
  params["input"] = json::Value::array({item});
  auto answer = co_await send_request(sh, "turn/steer", std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return ok();
}

rt::awaitable<Result<void>> CodexAdapter::interrupt(HandlePtr hp, bool cancel_queued) {
  auto sh = own(hp)->shared;
  if (cancel_queued)
    log::debug(kTarget, "codex: interrupt(cancel_queued=true) requested, but turn/interrupt has no queued-turn "
                        "distinction natively; interrupting the active turn only");
  auto r = co_await interrupt_active(sh);
  co_return r;
}

rt::awaitable<Result<void>> CodexAdapter::respond(HandlePtr hp, std::string approval_id,
                                                  protocol::approvals::ApprovalDecision decision) {
  auto sh = own(hp)->shared;
  auto queued = queue_approval_response(sh, approval_id, decision);
  if (!queued.ok()) co_return std::move(queued).error();
  // False means the decision needs nothing further; true means it also cancels the turn, which
  // takes a separate interrupt.
  if (!queued.value()) co_return ok();
  auto stopped = co_await interrupt_active(sh);
  // The decision is already queued at this point, so a failed interrupt becomes a notice and the
  // call still succeeds.
  if (!stopped.ok())
    sh->sink.notice("warn", "codex: CancelTurn's follow-up interrupt failed (the interaction was still cancelled): " +
                                stopped.error().message());
  co_return ok();
}

rt::awaitable<Result<void>> CodexAdapter::set_model(HandlePtr hp, std::string model) {
  auto h = own(hp);
  auto sh = h->shared;
  auto turn_guard = co_await h->turn_lock->lock();
  std::string thread = thread_of(*sh);
  // Filled in by the block below. The parameters are built there because they need the catalog
  // under the state lock, which must be released before the request is awaited.
  Result<json::Value> params = Error("");
  {
    std::lock_guard l(sh->m);
    params = requests::model_update_params(thread, sh->catalog, model);
  }
  if (!params.ok()) co_return std::move(params).error();
  // Read before the parameters are moved away. If they hold no effort this stays empty, and the
  // stored effort is cleared along with the change of model.
  std::optional<std::string> effort = read::str(params.value(), "effort");
  auto sent = co_await settings_update(h, std::move(params).value());
  if (!sent.ok()) co_return sent;
  // The new values are recorded only once Codex has accepted them; after a failure the state still
  // shows the old ones.
  std::lock_guard l(sh->m);
  sh->model = model;
  sh->effort = effort;
  co_return ok();
}

rt::awaitable<Result<void>> CodexAdapter::set_effort(HandlePtr hp, std::string effort) {
  auto h = own(hp);
  auto sh = h->shared;
  auto turn_guard = co_await h->turn_lock->lock();
  Result<json::Value> params = Error("");
  {
    std::lock_guard l(sh->m);
    // Efforts are offered per model, so without a known model there is nothing to check the new
    // one against.
    if (!sh->model) co_return Error(ErrorKind::invalid_params, "codex: cannot set effort before the model is known");
    params = requests::effort_update_params(*sh->thread_id, sh->catalog, *sh->model, effort);
  }
  if (!params.ok()) co_return std::move(params).error();
  auto sent = co_await settings_update(h, std::move(params).value());
  if (!sent.ok()) co_return sent;
  std::lock_guard l(sh->m);
  sh->effort = effort;
  co_return ok();
}

rt::awaitable<Result<void>> CodexAdapter::set_goal(HandlePtr hp, std::string objective) {
  auto r = co_await goal_request(own(hp)->shared, "thread/goal/set", std::move(objective));
  co_return r;
}

rt::awaitable<Result<void>> CodexAdapter::clear_goal(HandlePtr hp) {
  auto r = co_await goal_request(own(hp)->shared, "thread/goal/clear", std::nullopt);
  co_return r;
}

protocol::session::Capabilities CodexAdapter::capabilities(const Handle& hb) const {
  const auto& h = codex_handle(hb);
  protocol::session::Capabilities c;
  c.steer = true;
  c.fork = true;
  c.cancel_turn = true;
  c.context_usage = true;
  c.set_mode = true;
  c.modes = {"untrusted", "on-request", "never"};
  c.set_goal = true;
  c.collab = h.carries_collab;
  std::lock_guard l(h.shared->m);
  const auto& cat = h.shared->catalog;
  // What can be changed follows from the catalog: an empty one turns off set_model, and set_effort
  // needs the current model to be found there with at least one effort. The state lock is held to
  // the end because `cat` refers into the shared state.
  c.set_model = !cat.models.empty();
  c.models = cat.model_values();
  c.model_options = cat.to_protocol().models;
  if (h.shared->model)
    if (const auto* m = cat.find(*h.shared->model)) c.efforts = m->efforts;
  c.set_effort = !c.efforts.empty();
  return c;
}

std::optional<std::string> CodexAdapter::harness_session_id(const Handle& h) const {
  return codex_handle(h).shared->native_thread_id();
}

EventStream CodexAdapter::events(Handle& hb) {
  auto& h = codex_handle(hb);
  // The exchange lets only the first caller through, even when two call at once. The receiver is
  // then moved out, so a handle yields its stream a single time.
  if (h.events_taken.exchange(true) || !h.events_rx)
    throw BrokenInvariant("CodexAdapter::events() called more than once on the same handle");
  auto rx = std::move(*h.events_rx);
  h.events_rx.reset();
  return rx;
}

rt::awaitable<Result<void>> CodexAdapter::shutdown(HandlePtr hp) {
  auto h = own(hp);
  // Whatever the child does while ending is not reported here; once shutdown_handle returns, the
  // result is success.
  co_await shutdown_handle(*h);
  co_return ok();
}

}  // namespace qz::adapters::agents::codex::adapter
