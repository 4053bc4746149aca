#include "daemon/rpc/collab/dispatch.hpp"

#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/status.hpp"
#include "daemon/engine/engine.hpp"
#include "support/json/json.hpp"

namespace qz::rpc::collab {

namespace {

using qz::collab::CollabError;
using qz::collab::access::Principal;

Outcome refused(CollabError e) {
  auto pair = qz::collab::to_rpc(std::move(e));
  return Outcome(std::move(pair));
}

json::Value cancelled(const std::string& handle, const char* state) {
  json::Value out = json::Value::object();
  out["handle"] = handle;
  out["state"] = state;
  return out;
}

// The cancel of a chat on a linked machine, asked there once on behalf of the caller's chat.
rt::awaitable<Outcome> cancel_there(std::shared_ptr<qz::collab::Collab> collab, Principal caller, std::string machine,
                                    std::string handle) {
  if (caller.kind == Principal::Kind::remote)
    co_return refused(CollabError::invalid_params("a forwarded call can't be forwarded again (links never chain)"));
  json::Value params = json::Value::object();
  params["handle"] = handle;
  params["via"] = json::to_tree(qz::collab::peer_ref(*collab, caller.meta));
  auto connections = collab->peers().connections();
  auto calling = connections->call(machine, "collab.cancel", std::move(params));
  auto called = co_await std::move(calling);
  if (called.ok()) co_return std::move(called.value());
  const auto& failure = called.error();
  if (failure.call && failure.call->kind() == qz::collab::peers::CallError::Kind::Rpc)
    co_return Outcome::fail(failure.call->code(), failure.call->text());
  co_return Outcome::fail(kInternal, failure.text());
}

}  // namespace

rt::awaitable<Outcome> cancel(std::shared_ptr<engine::Engine> e, protocol::params::CollabCancelParams p) {
  auto collab = e->services().collab();
  if (!collab) co_return refused(CollabError::disabled());
  auto parsed = collab->parse_handle(p.handle);
  if (auto* bad = std::get_if<CollabError>(&parsed)) co_return refused(std::move(*bad));
  const auto target = std::get<qz::collab::handles::Handle>(std::move(parsed));

  qz::collab::access::EngineChats chats(*e);
  auto resolved = qz::collab::access::principal(*collab, chats, p.token, p.session_id, p.via);
  if (auto* bad = std::get_if<CollabError>(&resolved)) co_return refused(std::move(*bad));
  Principal caller = std::get<Principal>(std::move(resolved));

  if (target.machine != collab->this_machine()) {
    auto forwarding = cancel_there(collab, std::move(caller), target.machine, p.handle);
    auto out = co_await std::move(forwarding);
    co_return out;
  }

  qz::collab::access::Judge judge{*collab, chats, nullptr};
  auto resolving = qz::collab::access::resolve_local(judge, caller, target, qz::collab::access::Action::cancel);
  auto local = co_await std::move(resolving);
  if (auto* bad = std::get_if<CollabError>(&local)) co_return refused(std::move(*bad));
  const auto meta = std::get<0>(std::move(local));
  if (!meta) co_return refused(CollabError::unknown("unknown chat " + target.text()));
  const std::string handle = target.text();
  if (meta->archived) co_return cancelled(handle, "already_idle");
  if (meta->state == protocol::ids::SessionState::idle) {
    e->services().pause_reception(meta->id);
    co_return cancelled(handle, "already_idle");
  }
  auto interrupting = e->chats().interrupt(meta->id, false);
  auto interrupted = co_await std::move(interrupting);
  if (!interrupted.ok()) co_return refused(CollabError::engine(interrupted.error()));
  e->services().pause_reception(meta->id);
  co_return cancelled(handle, "interrupted");
}

rt::awaitable<Outcome> dispatch(std::shared_ptr<engine::Engine> e, protocol::params::CollabDispatchParams p) {
  auto collab = e->services().collab();
  if (!collab) co_return refused(CollabError::disabled());
  Principal caller;
  if (p.via) {
    const auto& via = *p.via;
    if (via.machine.empty() || via.session_id.empty() || via.machine == collab->this_machine())
      co_return refused(CollabError::invalid_params("invalid params: `via` must name a chat on the linked machine"));
    caller = Principal{Principal::Kind::remote, {}, via.machine + "/" + via.session_id, via.machine};
  } else {
    qz::collab::access::EngineChats chats(*e);
    auto resolved = qz::collab::access::principal(*collab, chats, p.token, p.session_id, std::nullopt);
    if (auto* bad = std::get_if<CollabError>(&resolved)) co_return refused(std::move(*bad));
    caller = std::get<Principal>(std::move(resolved));
  }
  auto dispatching = qz::collab::dispatch::dispatch(e, collab, std::move(caller), std::move(p));
  auto answered = co_await std::move(dispatching);
  if (!answered.ok()) co_return refused(std::move(answered).error());
  co_return std::move(answered).value();
}

}  // namespace qz::rpc::collab
