// A chat's settings a client changes one at a time: its harness's model, effort and goal.

#include <utility>

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace {

namespace ev = protocol::events;

Error unknown_session(const std::string& id) { return not_found("unknown session " + id); }

// The chat's live adapter without starting a harness; reads the database, so it runs on the blocking pool.
rt::awaitable<Result<LiveAdapter>> live_of(std::shared_ptr<Chats> chats, SessionPtr session, std::string id) {
  // The job holds its own shared pointers to the chats and the session and its own copy of the id,
  // so none of them depends on the waiting coroutine's frame.
  auto op = rt::spawn_blocking([chats, session, id] { return chats->table().require_live(session, id); });
  auto live = co_await std::move(op);
  co_return live;
}

// set_model and set_effort: only a running harness is asked.
rt::awaitable<Result<void>> set_live_setting(std::shared_ptr<Chats> chats, std::string id, std::string value,
                                             bool model) {
  SessionPtr session = chats->table().get_daemon_session(id);
  if (!session) co_return unknown_session(id);
  // A loaded chat may have no harness running; that error goes back as it is and the value is
  // dropped, not kept for a later start.
  auto finding = live_of(chats, session, id);
  auto live = co_await std::move(finding);
  if (!live.ok()) co_return live.error();
  Result<void> set = ok();
  // True sets the model, false the effort; just one branch runs, so the value is moved once.
  if (model) {
    auto op = live->adapter->set_model(live->handle, std::move(value));
    set = co_await std::move(op);
  } else {
    auto op = live->adapter->set_effort(live->handle, std::move(value));
    set = co_await std::move(op);
  }
  if (!set.ok()) co_return adapter_err(set.error());
  co_return ok();
}

}  // namespace

// Not a coroutine itself: the shared pointer is taken during the call and kept in the helper's
// frame, which holds the chats alive across its waits.
rt::awaitable<Result<void>> Chats::set_model(std::string session_id, std::string model) {
  return set_live_setting(shared_from_this(), std::move(session_id), std::move(model), true);
}

rt::awaitable<Result<void>> Chats::set_effort(std::string session_id, std::string effort) {
  return set_live_setting(shared_from_this(), std::move(session_id), std::move(effort), false);
}

// No objective clears the goal. Unlike the model and effort, either request goes through
// ensure_live first.
rt::awaitable<Result<void>> Chats::set_goal(std::string session_id, std::optional<std::string> objective) {
  auto self = shared_from_this();
  if (objective) {
    objective = std::string(text::trim(*objective));
    // Refused before the lookup and ensure_live, so a blank objective neither starts a harness nor
    // logs a message.
    if (objective->empty()) co_return invalid_params("a goal needs an objective");
  }
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return unknown_session(session_id);
  auto bringing = launcher_->ensure_live(session_id, session);
  auto live = co_await std::move(bringing);
  if (!live.ok()) co_return live.error();
  // Built while the objective is still whole, as it is moved into the adapter below: "ship it" is
  // logged as "/goal ship it".
  const std::string shown = objective ? "/goal " + *objective : std::string("/goal clear");
  adapters::ContentBlocks content{protocol::items::TextBlock{shown}};
  // Logged before the adapter is asked, so the message precedes the request and stays if the
  // adapter refuses it.
  auto logging = hub_->log_user_message(session_id, session, std::move(content));
  co_await std::move(logging);
  Result<void> set = ok();
  if (objective) {
    auto op = live->adapter->set_goal(live->handle, std::move(*objective));
    set = co_await std::move(op);
  } else {
    auto op = live->adapter->clear_goal(live->handle);
    set = co_await std::move(op);
  }
  if (!set.ok()) co_return adapter_err(set.error());
  co_return ok();
}

}  // namespace qz::engine
