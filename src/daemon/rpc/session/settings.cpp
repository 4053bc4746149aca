/*
 * Turns each settings request into one engine call and reports how it went. A method receives the
 * shared engine pointer and its decoded parameters, hands them to the hub, the table, the limits
 * or the chats object, and passes the Result<void> through answer(). Most of those calls are
 * awaited directly, but set_pinned and set_last_seen call plain synchronous functions and go
 * through blocking() instead. No method here checks the session id or the value itself; whatever
 * the engine returns decides the reply.
 */
#include "daemon/rpc/session/settings.hpp"

#include <utility>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"

namespace qz::rpc::session {

namespace {

// Maps an engine result to the reply: an error becomes engine_failure, success an empty object.
// Clients therefore learn that the change was taken, not the new value.
Outcome answer(const Result<void>& r) {
  if (!r.ok()) return engine_failure(r.error());
  return json::Value::object();
}

}  // namespace

rt::awaitable<Outcome> set_title(EnginePtr e, pp::SessionSetTitleParams p) {
  auto op = e->chats().hub().set_title(std::move(p.session_id), std::move(p.title));
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_goal(EnginePtr e, pp::SessionSetGoalParams p) {
  auto op = e->chats().set_goal(std::move(p.session_id), std::move(p.objective));
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> clear_goal(EnginePtr e, pp::SessionClearGoalParams p) {
  // Clearing is the same engine call as set_goal with no objective, so both take one path through
  // the engine.
  auto op = e->chats().set_goal(std::move(p.session_id), std::nullopt);
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_issue(EnginePtr e, pp::SessionSetIssueParams p) {
  auto op = e->chats().hub().set_issue(std::move(p.session_id), std::move(p.issue));
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_hidden(EnginePtr e, pp::SessionSetHiddenParams p) {
  auto op = e->chats().table().set_session_hidden(std::move(p.session_id), p.hidden, p.hidden_at);
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_pinned(EnginePtr e, pp::SessionSetPinnedParams p) {
  std::string id = std::move(p.session_id);
  const bool pinned = p.pinned;
  // The lambda holds its own copies of the engine pointer, id and flag, so it doesn't depend on
  // this coroutine's variables while it runs elsewhere. answer() is called inside it, so what
  // comes back is already an Outcome.
  auto op = blocking([e, id, pinned] { return answer(e->chats().table().set_pinned(id, pinned)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_last_seen(EnginePtr e, pp::SessionSetLastSeenParams p) {
  std::string id = std::move(p.session_id);
  const std::uint64_t seq = p.seq;
  // Follows set_pinned: a synchronous table call wrapped in blocking(), with everything it needs
  // captured by value.
  auto op = blocking([e, id, seq] { return answer(e->chats().table().set_last_seen(id, seq)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> switch_account(EnginePtr e, pp::SessionSwitchAccountParams p) {
  // The field is continue_ because continue is a C++ keyword. Left out, it counts as false.
  auto op = e->limits().switch_account(std::move(p.session_id), std::move(p.account), p.continue_.value_or(false));
  auto switched = co_await std::move(op);
  co_return answer(switched);
}

rt::awaitable<Outcome> set_limit_continue(EnginePtr e, pp::SessionSetLimitContinueParams p) {
  auto op = e->limits().set_limit_continue(std::move(p.session_id), p.enabled);
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> archive(EnginePtr e, pp::SessionArchiveParams p) {
  auto op = e->chats().table().archive(std::move(p.session_id));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> remove(EnginePtr e, pp::SessionDeleteParams p) {
  // The function is called remove because delete is a keyword; the engine call keeps the full
  // name.
  auto op = e->chats().table().delete_session(std::move(p.session_id));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> set_model(EnginePtr e, pp::SessionSetModelParams p) {
  auto op = e->chats().set_model(std::move(p.session_id), std::move(p.model));
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_effort(EnginePtr e, pp::SessionSetEffortParams p) {
  auto op = e->chats().set_effort(std::move(p.session_id), std::move(p.effort));
  auto set = co_await std::move(op);
  co_return answer(set);
}

}  // namespace qz::rpc::session
