// The dispatch entry: the checks that come first, the request id's lock and record, and the choice between
// this machine and a linked one.

#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/dispatch/request.hpp"
#include "daemon/collab/dispatch/texts.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/text.hpp"

namespace qz::collab::dispatch {

namespace {

std::string identity_of(const Collab& collab, const access::Principal& caller) {
  if (caller.kind == access::Principal::Kind::user) return user_identity(caller.meta.id);
  return access::handle_of(collab, caller);
}

// The answer with this request's id, in place of any the linked machine answered.
Result<protocol::collab::CollabDispatched, CollabError> with_request_id(
    Result<protocol::collab::CollabDispatched, CollabError> answered, const std::optional<std::string>& request_id) {
  if (answered.ok()) answered->request_id = request_id;
  return answered;
}

}  // namespace

rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch(
    PartsPtr parts, std::shared_ptr<Collab> collab, access::Principal caller,
    protocol::params::CollabDispatchParams request) {
  const auto settings = collab->settings();
  if (!settings.enabled) co_return CollabError::disabled();
  if (caller.kind == access::Principal::Kind::external && settings.external == "off")
    co_return CollabError::forbidden(
        "agents outside Quillory are off on this machine (Options → Agents → Collaboration)");

  auto r = std::make_shared<Request>();
  r->prompt = std::string(text::trim(request.prompt));
  if (r->prompt.empty()) co_return CollabError::invalid_params("a dispatch needs a prompt");
  r->fingerprint = dispatch_fingerprint(request, r->prompt);
  r->parts = std::move(parts);
  r->collab = collab;
  r->caller = std::move(caller);
  r->params = std::move(request);
  const std::optional<std::string> request_id = r->params.request_id;

  // Held until the dispatch ends: a second dispatch under the key waits, then finds this one's record.
  std::shared_ptr<rt::Mutex> lock;
  rt::MutexGuard held;
  if (request_id) {
    r->key = request_key(identity_of(*collab, r->caller), *request_id);
    lock = collab->dispatches().request_lock(*r->key);
    auto guard = co_await lock->lock();
    held = std::move(guard);
    auto claim = collab->dispatches().claim(*r->key, *request_id, r->fingerprint);
    if (auto* refused = std::get_if<CollabError>(&claim)) co_return std::move(*refused);
    r->claimed = std::get<0>(std::move(claim));
  }

  const auto& machine = r->params.machine;
  const bool here = !machine || *machine == collab->this_machine();
  Result<protocol::collab::CollabDispatched, CollabError> answered = CollabError::internal("unreachable");
  if (here) {
    auto going = dispatch_here(r);
    answered = co_await std::move(going);
  } else {
    auto going = dispatch_there(r);
    answered = co_await std::move(going);
  }
  co_return with_request_id(std::move(answered), request_id);
}

std::size_t running_under(const Parts& parts, const Collab& collab, const std::string& authority) {
  access::EngineChats chats(parts);
  std::size_t count = 0;
  for (const auto& meta : parts.chats->table().list_sessions()) {
    if (meta.archived || meta.state == protocol::ids::SessionState::idle) continue;
    if (collab.this_machine() + "/" + meta.id == authority) continue;
    if (access::authority_of_meta(collab, chats, meta) == authority) ++count;
  }
  return count;
}

rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch(
    PartsPtr parts, protocol::params::CollabDispatchParams request) {
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  access::Principal caller;
  if (request.via) {
    const auto& via = *request.via;
    if (via.machine.empty() || via.session_id.empty() || via.machine == collab->this_machine())
      co_return CollabError::invalid_params("invalid params: `via` must name a chat on the linked machine");
    caller = access::Principal{access::Principal::Kind::remote, {}, via.machine + "/" + via.session_id, via.machine};
  } else {
    access::EngineChats chats(*parts);
    auto resolved = access::principal(*collab, chats, request.token, request.session_id, std::nullopt);
    if (auto* bad = std::get_if<CollabError>(&resolved)) co_return std::move(*bad);
    caller = std::get<access::Principal>(std::move(resolved));
  }
  auto dispatching = dispatch(parts, collab, std::move(caller), std::move(request));
  auto answered = co_await std::move(dispatching);
  co_return answered;
}

}  // namespace qz::collab::dispatch
