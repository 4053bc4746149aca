#include "daemon/rpc/collab/identity.hpp"

#include "daemon/collab/relations.hpp"
#include "daemon/collab/status.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/collab/route.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

namespace {

using ::qz::collab::CollabError;
using protocol::collab::CollabStatus;
using protocol::session::SessionMeta;

json::Value status_rows(const std::vector<CollabStatus>& statuses) { return json::to_tree(statuses); }

}  // namespace

::qz::collab::Outcome<protocol::collab::CollabIdentity> whoami(RequestCtx ctx, protocol::params::CollabWhoamiParams p) {
  auto found = caller(*ctx.engine, p.token, p.session_id);
  if (!found) return std::move(found).error();
  const auto& collab = state(ctx);
  const SessionMeta& m = *found;
  protocol::collab::CollabIdentity id;
  id.handle = collab.this_machine() + "/" + m.id;
  id.session_id = m.id;
  id.agent_id = ::qz::collab::agent_id_of(m);
  id.title = m.title;
  id.is_child = m.parent.has_value();
  id.machine = collab.this_machine();
  id.machine_name = collab.machine_name();
  return id;
}

json::Value status(RequestCtx ctx, NoParams) {
  const auto& collab = state(ctx);
  json::Value out = json::Value::object();
  out["machine"] = collab.this_machine();
  out["machine_name"] = collab.machine_name();
  out["enabled"] = collab.settings().enabled;
  out["contract"] = protocol::collab::kCollabContract;
  return out;
}

rt::awaitable<::qz::collab::Outcome<json::Value>> tree(RequestCtx ctx, protocol::params::CollabTreeParams p) {
  auto engine = ctx.engine;
  auto collab = state_of(*engine);
  auto found = caller(*engine, std::nullopt, p.session_id);
  if (!found) co_return std::move(found).error();
  SessionMeta root = std::move(*found);
  if (root.parent && root.parent->machine == collab->this_machine())
    if (auto parent = engine->chats().get_session(root.parent->session_id)) root = std::move(*parent);
  auto of_root = [engine, collab, root] { return ::qz::collab::status_of(*engine, *collab, root); };
  auto describing = rt::spawn_blocking(std::move(of_root));
  CollabStatus root_status = co_await std::move(describing);
  auto gathering = ::qz::collab::all_children_of(engine, collab, root_status.handle);
  auto children = co_await std::move(gathering);
  json::Value out = json::Value::object();
  out["root"] = json::to_tree(root_status);
  out["children"] = status_rows(children);
  co_return out;
}

rt::awaitable<::qz::collab::Outcome<json::Value>> children_of(RequestCtx ctx,
                                                             protocol::params::CollabChildrenOfParams p) {
  auto engine = ctx.engine;
  auto collab = state_of(*engine);
  auto parsed = collab->parse_handle(p.parent_handle);
  if (auto* refused = std::get_if<CollabError>(&parsed)) co_return std::move(*refused);
  const auto parent = std::get<::qz::collab::handles::Handle>(std::move(parsed));
  auto local = [engine, collab, parent] {
    std::vector<CollabStatus> out;
    for (const auto& child : ::qz::collab::children_of(*engine, *collab, parent.machine, parent.session_id))
      out.push_back(::qz::collab::status_of(*engine, *collab, child));
    return out;
  };
  auto listing = rt::spawn_blocking(std::move(local));
  auto children = co_await std::move(listing);
  json::Value out = json::Value::object();
  out["children"] = status_rows(children);
  co_return out;
}

}  // namespace qz::rpc::collab
