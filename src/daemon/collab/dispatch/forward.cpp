// A dispatch that names a linked machine: counted and recorded here, then forwarded once over the link
// with the calling chat as `via`; the other machine runs its own dispatch and answers. A repeat of an
// answered request is forwarded again and answered by the other machine's own record.

#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/dispatch/request.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/messages.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/json/json.hpp"

namespace qz::collab::dispatch {

namespace {

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value forwarded_params(const Request& r, const std::string& authority) {
  const auto& p = r.params;
  json::Value out = json::Value::object();
  out["via"] = json::to_tree(parent_ref(*r.collab, r.caller.meta));
  out["agent_id"] = p.agent_id;
  out["prompt"] = r.prompt;
  out["folder"] = text_or_null(p.folder);
  out["workspace"] = text_or_null(p.workspace);
  out["model"] = text_or_null(p.model);
  out["title"] = text_or_null(p.title);
  out["approval_mode"] = r.caller.meta.approval_mode;
  out["read_only"] = p.read_only ? json::Value(*p.read_only) : json::Value();
  out["request_id"] = text_or_null(p.request_id);
  out["authority"] = authority;
  return out;
}

std::string text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

rt::awaitable<Result<json::Value, CollabError>> dispatch_there(std::shared_ptr<Request> r) {
  const std::string machine = *r->params.machine;
  if (r->forwarded()) co_return CollabError::invalid_params("a forwarded dispatch can't name another machine");
  if (!r->collab->peers().has_link(machine))
    co_return CollabError::invalid_params(
        "machine `" + machine +
        "` isn't linked (Options → Agents → Collaboration lists the machines agents may use)");
  if (!r->params.folder)
    co_return CollabError::invalid_params("a dispatch to another machine needs `folder`: the folder there to work in");

  access::EngineChats chats(*r->parts);
  const std::string authority = access::authority_of(*r->collab, chats, r->caller);

  if (!r->claimed) {
    if (!r->by_user()) {
      if (auto refused = r->collab->dispatches().count_launch(authority)) co_return std::move(*refused);
    }
    if (r->key) {
      auto recording = r->collab->dispatches().put(r->key, Record{r->fingerprint, std::nullopt, std::nullopt, wall_ms()},
                                                  std::nullopt);
      if (auto failed = co_await std::move(recording)) co_return std::move(*failed);
    }
  }

  auto connections = r->collab->peers().connections();
  auto calling = connections->call(machine, "collab.dispatch", forwarded_params(*r, authority));
  peers::PeerResult called = co_await std::move(calling);
  if (!called.ok()) {
    const auto& failure = called.error();
    if (failure.call && failure.call->kind() == peers::CallError::Kind::Rpc)
      co_return CollabError::carried(failure.call->code(), failure.call->text());
    co_return CollabError::internal(failure.text());
  }
  json::Value answer = std::move(called.value());
  const std::string handle = text_member(answer, "handle");
  r->collab->add_remote_child(r->caller.meta.id, handle);
  if (r->claimed && r->claimed->remote_handle) co_return answer;

  if (r->key) {
    auto recording =
        r->collab->dispatches().put(r->key, Record{r->fingerprint, std::nullopt, handle, wall_ms()}, std::nullopt);
    if (auto failed = co_await std::move(recording)) co_return std::move(*failed);
  }
  std::optional<protocol::collab::CollabStatus> status;
  if (answer.is_object()) {
    if (auto it = answer.find("status"); it != answer.end()) {
      auto read = json::from_tree<protocol::collab::CollabStatus>(*it);
      if (read.ok()) status = std::move(*read);
    }
  }
  protocol::events::PeerRef to{handle, status ? status->agent_id : r->params.agent_id, status ? status->title : "",
                               status ? status->machine_name : ""};
  auto logging = messages::log_message(r->parts->chats, r->caller.meta.id, r->prompt, peer_ref(*r->collab, r->caller.meta),
                                       std::move(to), 0, protocol::events::MessageDirection::out, false);
  co_await std::move(logging);
  co_return answer;
}

}  // namespace qz::collab::dispatch
