/*
 * Forwards the engine's collaboration calls to one Collab object built over the data directory and
 * attached to the database, turning its failures into log lines or RPC errors.
 */
#include "daemon/server/collab_services.hpp"

#include "daemon/collab/dispatch/dispatch.hpp"
#include "support/log.hpp"

namespace qz::server {

CollabServices::CollabServices(const std::filesystem::path& data_dir, std::shared_ptr<core::db::Db> db, bool tools)
    : collab_(std::make_shared<collab::Collab>(data_dir, admitted_)), tools_(tools) {
  collab_->attach_db(std::move(db), nullptr);
}

// Needs both the flag given at construction and the setting, which is asked for on each call.
bool CollabServices::collab_enabled() { return tools_ && collab_->settings().enabled; }

std::optional<std::string> CollabServices::mint_chat_token(const std::string& session_id) {
  return collab_->mint_token(session_id);
}

rt::awaitable<void> CollabServices::collab_chat_gone(std::string session_id, bool deleted) {
  collab_->forget_session(session_id);
  // A chat that is gone but not deleted keeps its grants and its dispatch record.
  if (!deleted) co_return;
  collab_->drop_grants(session_id);
  auto forgetting = collab_->dispatches().forget(session_id);
  // A returned failure is only logged: the caller gets no sign that the record may remain.
  if (auto failed = co_await std::move(forgetting)) {
    auto error = failed->debug();
    log::warn("qz::collab", "forgetting the chat's dispatch record failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

rt::awaitable<engine::Services::DispatchAnswer> CollabServices::dispatch_chat(
    protocol::session::SessionMeta caller, protocol::params::CollabDispatchParams request) {
  auto e = engine();
  if (!e) co_return wire::RpcError{wire::kInternal, "the daemon is shutting down"};
  // The dispatch runs as a user principal that carries the calling chat's session metadata.
  collab::access::Principal user{collab::access::Principal::Kind::user, std::move(caller), {}, {}};
  auto dispatching = collab::dispatch::dispatch(e, collab_, std::move(user), std::move(request));
  auto answered = co_await std::move(dispatching);
  if (!answered.ok()) co_return collab::to_rpc(std::move(answered).error());
  co_return std::move(answered).value();
}

}  // namespace qz::server
