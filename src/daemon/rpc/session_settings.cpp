/*
 * Checks and carries out changes to a single chat, answering an empty object on success. Titles
 * and goals are trimmed and refused when blank before the engine is touched. set_title and the
 * helpers behind the model, effort and goal methods look the chat up first and answer
 * unknown_session when it is missing; the others leave that to the engine call they make. Model,
 * effort and goal changes then need a live adapter, while the rest go to the chats or limits
 * objects. Synchronous engine calls run through blocking() or spawn_blocking so that the
 * coroutine's thread is not held up.
 */
#include "daemon/rpc/session_settings.hpp"

#include <utility>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::rpc::session {

namespace {

namespace ev = protocol::events;
using engine::SessionPtr;

Outcome empty() { return json::Value::object(); }

// Also called with a bare error, as in answer(live.error()), which converts to a failed
// Result<void>. Every engine error thus takes the same route to the client.
Outcome answer(const Result<void>& r) {
  if (!r.ok()) return engine_failure(r.error());
  return empty();
}

// The chat's live adapter without starting a harness; reads the database, so it runs on the blocking pool.
rt::awaitable<Result<engine::LiveAdapter>> live_of(EnginePtr e, SessionPtr session, std::string id) {
  // The engine pointer, session and id are captured by value, so they stay alive for as long as
  // the pool's job needs them.
  auto op = rt::spawn_blocking([e, session, id] { return e->chats().require_live(session, id); });
  auto live = co_await std::move(op);
  co_return live;
}

// set_model and set_effort: only a running harness is asked; none is started for them.
rt::awaitable<Outcome> set_live_setting(EnginePtr e, std::string id, std::string value, bool model) {
  SessionPtr session = e->chats().get_daemon_session(id);
  if (!session) co_return unknown_session(id);
  auto finding = live_of(e, session, id);
  auto live = co_await std::move(finding);
  // When no live adapter is found, require_live's error is the reply and the value is not passed
  // on.
  if (!live.ok()) co_return answer(live.error());
  Result<void> set = ok();
  // The flag picks the adapter call: true for set_model, false for set_effort. The lookup, the
  // live check and the error handling around it are shared.
  if (model) {
    auto op = live->adapter->set_model(live->handle, std::move(value));
    set = co_await std::move(op);
  } else {
    auto op = live->adapter->set_effort(live->handle, std::move(value));
    set = co_await std::move(op);
  }
  // The adapter has its own error type, so adapter_err turns it into an engine error before
  // answer() can report it.
  if (!set.ok()) co_return answer(engine::adapter_err(set.error()));
  co_return empty();
}

// set_goal (an objective) and clear_goal (none): the harness is brought live, the user's "/goal" line is
// logged, then the adapter is asked. An adapter without goals leaves the line in the transcript.
rt::awaitable<Outcome> goal(EnginePtr e, std::string id, std::optional<std::string> objective) {
  SessionPtr session = e->chats().get_daemon_session(id);
  if (!session) co_return unknown_session(id);
  auto bringing = e->chats().ensure_live(id, session);
  auto live = co_await std::move(bringing);
  // Leaving here comes before the logging, so a chat whose harness could not be brought up gets no
  // "/goal" line.
  if (!live.ok()) co_return answer(live.error());
  // An objective of "ship it" is shown as "/goal ship it", and none as "/goal clear". Must be
  // built before the objective is moved into the adapter call below.
  const std::string shown = objective ? "/goal " + *objective : std::string("/goal clear");
  adapters::ContentBlocks content{protocol::items::TextBlock{shown}};
  auto logging = e->chats().log_user_message(id, session, std::move(content));
  // Awaited before the adapter is asked, which keeps the user's line ahead of anything the adapter
  // does in response.
  co_await std::move(logging);
  Result<void> set = ok();
  if (objective) {
    auto op = live->adapter->set_goal(live->handle, std::move(*objective));
    set = co_await std::move(op);
  } else {
    auto op = live->adapter->clear_goal(live->handle);
    set = co_await std::move(op);
  }
  if (!set.ok()) co_return answer(engine::adapter_err(set.error()));
  co_return empty();
}

// The worktrees of a chat just hidden are given back in the background; the answer does not wait for git.
void release_put_away_later(const EnginePtr& e, const std::string& session_id) { e->worktrees().release_put_away_chat(session_id); }

}  // namespace

rt::awaitable<Outcome> set_title(EnginePtr e, pp::SessionSetTitleParams p) {
  // Trimming comes before the blank check, so "  Plan  " is saved as "Plan" while a title of only
  // spaces becomes empty and is refused.
  std::string title(text::trim(p.title));
  if (title.empty()) co_return Outcome::fail(kInvalidParams, "a title can't be blank");
  SessionPtr session = e->chats().get_daemon_session(p.session_id);
  if (!session) co_return unknown_session(p.session_id);
  // The title is applied as an event on the chat rather than written to a field directly. The
  // trimmed string is moved in, so title must not be read after this.
  ev::EventPayload payload = ev::SessionTitle{std::move(title)};
  auto op = e->chats().apply_event(p.session_id, session, std::move(payload), std::nullopt, false);
  auto applied = co_await std::move(op);
  if (!applied.ok()) co_return answer(engine::internal("saving the title: " + applied.error().to_string()));
  co_return empty();
}

rt::awaitable<Outcome> set_goal(EnginePtr e, pp::SessionSetGoalParams p) {
  // Trimmed as titles are. The check also keeps an empty objective from reaching goal(), where it
  // would be logged as "/goal " with nothing after it.
  std::string objective(text::trim(p.objective));
  if (objective.empty()) co_return Outcome::fail(kInvalidParams, "a goal needs an objective");
  auto op = goal(e, std::move(p.session_id), std::move(objective));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> clear_goal(EnginePtr e, pp::SessionClearGoalParams p) {
  // nullopt is what makes goal() clear: it selects both the "/goal clear" line and the adapter's
  // clear_goal.
  auto op = goal(e, std::move(p.session_id), std::nullopt);
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_issue(EnginePtr e, pp::SessionSetIssueParams p) {
  // A client re-linking the same issue does not know its pull request: keep the one already linked.
  if (p.issue && !p.issue->pr) {
    // Looked up only when the request links an issue without a pull request. A request with no
    // issue, or one that names its pull request, goes through unchanged.
    if (auto meta = e->chats().get_session(p.session_id); meta && meta->issue) {
      // Provider and key must both match. If the chat is linked to key "12" with a pull request,
      // linking "12" again at the same provider keeps it, while linking "13" does not inherit it.
      if (meta->issue->provider == p.issue->provider && meta->issue->key == p.issue->key)
        p.issue->pr = meta->issue->pr;
    }
  }
  // The session id is moved only here because the lookup above still reads it.
  auto op = e->chats().set_issue(std::move(p.session_id), std::move(p.issue));
  auto set = co_await std::move(op);
  co_return answer(set);
}

rt::awaitable<Outcome> set_hidden(EnginePtr e, pp::SessionSetHiddenParams p) {
  // Copied into a local because the id is used twice: by the job on the pool and again for the
  // release afterwards.
  std::string id = p.session_id;
  const bool hidden = p.hidden;
  const auto hidden_at = p.hidden_at;
  auto op = blocking([e, id, hidden, hidden_at] { return answer(e->chats().set_hidden(id, hidden, hidden_at)); });
  Outcome out = co_await std::move(op);
  // Runs only after the hide has succeeded, so a failed request leaves the worktrees alone.
  // Showing a chat again (hidden false) releases nothing.
  if (out.ok() && hidden) release_put_away_later(e, id);
  co_return out;
}

rt::awaitable<Outcome> set_pinned(EnginePtr e, pp::SessionSetPinnedParams p) {
  std::string id = std::move(p.session_id);
  const bool pinned = p.pinned;
  // The engine call is synchronous, so it runs through blocking() on copies of the id and flag,
  // with its result already turned into an Outcome.
  auto op = blocking([e, id, pinned] { return answer(e->chats().set_pinned(id, pinned)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_last_seen(EnginePtr e, pp::SessionSetLastSeenParams p) {
  std::string id = std::move(p.session_id);
  const std::uint64_t seq = p.seq;
  auto op = blocking([e, id, seq] { return answer(e->chats().set_last_seen(id, seq)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> switch_account(EnginePtr e, pp::SessionSwitchAccountParams p) {
  // A request without continue_ is passed on as false.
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
  auto op = e->chats().archive(std::move(p.session_id));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> remove(EnginePtr e, pp::SessionDeleteParams p) {
  auto op = e->chats().delete_session(std::move(p.session_id));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> set_model(EnginePtr e, pp::SessionSetModelParams p) {
  // Not a coroutine itself: it returns the helper's awaitable. That works because set_live_setting
  // takes its arguments by value, so they are moved into its own frame and nothing refers to p
  // once this returns.
  return set_live_setting(std::move(e), std::move(p.session_id), std::move(p.model), true);
}

rt::awaitable<Outcome> set_effort(EnginePtr e, pp::SessionSetEffortParams p) {
  // false selects the adapter's set_effort; otherwise the path is the one set_model takes.
  return set_live_setting(std::move(e), std::move(p.session_id), std::move(p.effort), false);
}

}  // namespace qz::rpc::session
