// A dispatch that names a linked machine: counted and recorded here, then forwarded once over the link
// with the calling chat as `via`; the other machine runs its own dispatch and answers. A repeat of an
// answered request is forwarded again and answered by the other machine's own record.

#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/dispatch/request.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/messages.hpp"
#include "daemon/collab/directory/linked.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/collab_link.hpp"

namespace qz::collab::dispatch {

namespace {

protocol::collab::ForwardedDispatch forwarded(const Request& r, const std::string& authority) {
  const auto& p = r.params;
  return {parent_ref(*r.collab, r.caller.meta), p.agent_id,  r.prompt,     p.folder, p.workspace, p.model, p.title,
          r.caller.meta.approval_mode,          p.read_only, p.request_id, authority};
}

}  // namespace

rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch_there(std::shared_ptr<Request> r) {
  const std::string machine = *r->params.machine;
  if (r->forwarded()) co_return CollabError::invalid_params("a forwarded dispatch can't name another machine");
  if (!r->collab->peers().has_link(machine))
    co_return CollabError::invalid_params(
        "machine `" + machine + "` isn't linked (Options → Agents → Collaboration lists the machines agents may use)");
  if (!r->params.folder)
    co_return CollabError::invalid_params("a dispatch to another machine needs `folder`: the folder there to work in");

  access::EngineChats chats(*r->parts);
  const std::string authority = access::authority_of(*r->collab, chats, r->caller);

  if (!r->claimed) {
    if (!r->by_user()) {
      if (auto refused = r->collab->dispatches().count_launch(authority)) co_return std::move(*refused);
    }
    if (r->key) {
      auto recording = r->collab->dispatches().put(
          r->key, Record{r->fingerprint, std::nullopt, std::nullopt, wall_ms()}, std::nullopt);
      if (auto failed = co_await std::move(recording)) co_return std::move(*failed);
    }
  }

  auto calling =
      call_linked<protocol::collab::CollabDispatched>(r->collab, machine, "collab.dispatch", forwarded(*r, authority));
  auto called = co_await std::move(calling);
  if (!called.ok()) co_return std::move(called).error();
  protocol::collab::CollabDispatched answer = std::move(called).value();
  const std::string handle = answer.handle;
  r->collab->add_remote_child(r->caller.meta.id, handle);
  if (r->claimed && r->claimed->remote_handle) co_return answer;

  if (r->key) {
    auto recording =
        r->collab->dispatches().put(r->key, Record{r->fingerprint, std::nullopt, handle, wall_ms()}, std::nullopt);
    if (auto failed = co_await std::move(recording)) co_return std::move(*failed);
  }
  const auto& status = answer.status;
  protocol::events::PeerRef to{handle, status.agent_id, status.title, status.machine_name};
  auto logging =
      messages::log_message(r->parts->chats, r->caller.meta.id, r->prompt, peer_ref(*r->collab, r->caller.meta),
                            std::move(to), 0, protocol::events::MessageDirection::out, false);
  co_await std::move(logging);
  co_return answer;
}

}  // namespace qz::collab::dispatch
