/*
 * Connects the chat engine's collaboration hooks to one shared Collab object. The constructor
 * attaches the database and the source of pairing texts; the later calls forward to tokens,
 * deliveries, dispatches and peer connections. Delivery and the engine may each be absent, so they
 * are fetched and tested on every use.
 */
#include "daemon/app/collab_services.hpp"

#include "core/db/db.hpp"
#include "daemon/app/serve.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/local_endpoint.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "daemon/server/token.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "support/log.hpp"

namespace qz::app {

CollabServices::CollabServices(const std::filesystem::path& data_dir, std::shared_ptr<core::db::Db> db, bool tools)
    : collab_(std::make_shared<collab::Collab>(data_dir, admitted_)), tools_(tools) {
  collab::ExternalRows externals;
  // The callback takes its own reference to db, so it has to be built before db is moved away
  // below. Without a database it stays empty.
  if (db) externals = [db] { return db->list_externals(); };
  collab_->attach_db(std::move(db), externals);
  // The directory and machine are captured by value, so the callback does not depend on this
  // object. The token is loaded on each request, and a failure there becomes the result.
  collab_->set_pairing_source([dir = data_dir, machine = collab_->this_machine()]() -> Result<std::string> {
    auto token = server::load_or_create_token(dir);
    if (!token.ok()) return std::move(token).error();
    const collab::peers::Pairing pairing{collab::peers::local_endpoint_id(machine),
                                         {collab::peers::local_socket_relay(dir / std::string(socket_file))},
                                         std::move(*token)};
    return collab::peers::write_pairing(pairing);
  });
}

bool CollabServices::collab_enabled() { return tools_ && collab_->settings().enabled; }

std::optional<std::string> CollabServices::mint_chat_token(const std::string& session_id) {
  return collab_->mint_token(session_id);
}

void CollabServices::revoke_chat_token(const std::string& session_id) { collab_->forget_session(session_id); }

// Deliveries are settled first, then the session's token state is forgotten. A chat that is gone
// but not deleted keeps its grants and dispatch record.
rt::awaitable<void> CollabServices::collab_chat_gone(std::string session_id, bool deleted) {
  if (auto d = collab_->delivery()) {
    auto settling = collab::delivery::recipient_gone(d, session_id, deleted);
    co_await std::move(settling);
  }
  collab_->forget_session(session_id);
  if (!deleted) co_return;
  collab_->drop_grants(session_id);
  auto forgetting = collab_->dispatches().forget(session_id);
  // A failure is only logged: by this point the other cleanup is done and the caller gets no
  // result.
  if (auto failed = co_await std::move(forgetting)) {
    auto error = failed->debug();
    log::warn("qz::collab", "forgetting the chat's dispatch record failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

rt::awaitable<void> CollabServices::close_peers() {
  auto connections = collab_->peers().connections();
  auto closing = connections->close();
  co_await std::move(closing);
}

// Does nothing while there is no delivery object, as do the two methods after it.
void CollabServices::delivery_kick(const std::string& session_id) {
  if (auto d = collab_->delivery()) collab::delivery::kick(d, session_id);
}

void CollabServices::pause_reception(const std::string& session_id) {
  if (auto d = collab_->delivery()) collab::delivery::pause_reception(d, session_id, true);
}

void CollabServices::resume_reception(const std::string& session_id) {
  if (auto d = collab_->delivery()) collab::delivery::resume_reception(d, session_id);
}

rt::awaitable<engine::Services::DispatchAnswer> CollabServices::dispatch_chat(
    protocol::session::SessionMeta caller, protocol::params::CollabDispatchParams request) {
  auto e = engine();
  // With no engine left to run the chat, the caller gets an RPC error instead of a dispatch.
  if (!e) co_return wire::RpcError{wire::kInternal, "the daemon is shutting down"};
  // The request runs with a principal of kind user that carries the calling chat's metadata.
  collab::access::Principal user{collab::access::Principal::Kind::user, std::move(caller), {}, {}};
  auto dispatching = collab::dispatch::dispatch(e, collab_, std::move(user), std::move(request));
  auto answered = co_await std::move(dispatching);
  if (!answered.ok()) co_return collab::to_rpc(std::move(answered).error());
  co_return std::move(answered).value();
}

}  // namespace qz::app
