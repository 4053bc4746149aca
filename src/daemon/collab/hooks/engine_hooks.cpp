/*
 * Connects the engine's events and requests to the collaboration state that this object creates
 * and holds. The engine reaches it through two ports, and most calls pass straight on to tokens,
 * delivery, peers or dispatch. Delivery may be absent, so each hook that uses it looks it up per
 * call and does nothing without it. Dispatching also needs the parts, which are supplied
 * separately through `use_parts`.
 */
#include "daemon/collab/hooks/engine_hooks.hpp"

#include "core/db/collab_store.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "support/log.hpp"

namespace qz::collab {

EngineHooks::EngineHooks(const std::filesystem::path& data_dir, std::shared_ptr<core::db::MessageStore> db, bool tools,
                         std::shared_ptr<peers::Endpoint> endpoint)
    : collab_(std::make_shared<Collab>(data_dir, admitted_, wall_ms, std::move(endpoint))), tools_(tools) {
  ExternalRows externals;
  // The callback owns a share of the database; without a database it stays empty and is still
  // passed on.
  if (db) externals = [db] { return db->list_externals(); };
  collab_->load_externals(externals);
}

void EngineHooks::plug(const std::shared_ptr<EngineHooks>& hooks, engine::Ports& ports) {
  // The same object serves as the collaboration port and as an observer, so both see one state.
  ports.collab = hooks;
  ports.observers.push_back(hooks);
}

void EngineHooks::use_parts(std::weak_ptr<const Parts> parts) {
  std::lock_guard lock(parts_mutex_);
  // Held weakly, so these hooks don't keep the parts alive. `parts_mutex_` guards the pointer
  // against a dispatch reading it at the same time.
  parts_ = std::move(parts);
}

// The setting is read on each call, while `tools_` is whatever the constructor was given.
bool EngineHooks::collab_enabled() { return tools_ && collab_->settings().enabled; }

std::optional<std::string> EngineHooks::mint_chat_token(const std::string& session_id) {
  return collab_->mint_token(session_id);
}

void EngineHooks::revoke_chat_token(const std::string& session_id) { collab_->forget_session(session_id); }

// Delivery settles first, while the session's collaboration state is still there. A chat that is
// gone but not deleted loses only that state; its grants and dispatch authority stay, and go only
// on deletion.
rt::awaitable<void> EngineHooks::collab_chat_gone(std::string session_id, bool deleted) {
  if (auto d = collab_->delivery()) {
    auto settling = delivery::recipient_gone(d, session_id, deleted);
    co_await std::move(settling);
  }
  collab_->forget_session(session_id);
  if (!deleted) co_return;
  collab_->drop_grants(session_id);
  auto forgetting = collab_->dispatches().forget(session_id);
  // A failed write is logged and not passed on, so it doesn't stop the chat's removal.
  if (auto failed = co_await std::move(forgetting)) {
    auto error = failed->debug();
    log::warn("qz::collab", "forgetting the chat's dispatch record failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

rt::awaitable<void> EngineHooks::close_peers() {
  auto connections = collab_->peers().connections();
  auto closing = connections->close();
  co_await std::move(closing);
}

void EngineHooks::turn_ended(const std::string& session_id) {
  if (auto d = collab_->delivery()) delivery::kick(d, session_id);
}

rt::awaitable<void> EngineHooks::pause_reception(std::string session_id) {
  auto d = collab_->delivery();
  if (!d) co_return;
  auto pausing = delivery::pause_reception(std::move(d), std::move(session_id), true);
  co_await std::move(pausing);
}

rt::awaitable<void> EngineHooks::resume_reception(std::string session_id) {
  auto d = collab_->delivery();
  if (!d) co_return;
  auto resuming = delivery::resume_reception(std::move(d), std::move(session_id));
  co_await std::move(resuming);
}

rt::awaitable<EngineHooks::DispatchAnswer> EngineHooks::dispatch_chat(protocol::session::SessionMeta caller,
                                                                      protocol::params::CollabDispatchParams request) {
  PartsPtr parts;
  {
    std::lock_guard lock(parts_mutex_);
    // Locking the weak pointer gives a share that keeps the parts alive until the dispatch has
    // answered. The mutex is released before anything is awaited.
    parts = parts_.lock();
  }
  if (!parts) co_return CollabError::internal("the daemon is shutting down");
  // The principal is the user acting in the calling chat, not that chat's agent, so request keys
  // and the brief treat the request as the user's.
  access::Principal user{access::Principal::Kind::user, std::move(caller), {}, {}};
  auto dispatching = dispatch::dispatch(parts, collab_, std::move(user), std::move(request));
  auto answered = co_await std::move(dispatching);
  co_return answered;
}

}  // namespace qz::collab
