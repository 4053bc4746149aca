#include "daemon/rpc/collab/identity.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/collab/directory/family.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

Outcome whoami(RequestCtx ctx, protocol::params::CollabWhoamiParams p) {
  return to_outcome(::qz::collab::whoami(*ctx.engine(), p.token, p.session_id));
}

json::Value status(RequestCtx ctx, NoParams) {
  const auto& collab = *ctx.engine()->collaboration().collab();
  json::Value out = json::Value::object();
  out["machine"] = collab.this_machine();
  out["machine_name"] = collab.machine_name();
  out["enabled"] = collab.settings().enabled;
  out["contract"] = protocol::collab::kCollabContract;
  return out;
}

rt::awaitable<Outcome> tree(RequestCtx ctx, protocol::params::CollabTreeParams p) {
  auto op = ::qz::collab::tree(ctx.engine(), std::move(p.session_id));
  auto family = co_await std::move(op);
  if (!family.ok()) co_return refused(std::move(family).error());
  json::Value out = json::Value::object();
  out["root"] = json::to_tree(family->root);
  out["children"] = json::to_tree(family->children);
  co_return out;
}

rt::awaitable<Outcome> children_of(RequestCtx ctx, protocol::params::CollabChildrenOfParams p) {
  auto op = ::qz::collab::children_here(ctx.engine(), std::move(p.parent_handle));
  auto children = co_await std::move(op);
  if (!children.ok()) co_return refused(std::move(children).error());
  json::Value out = json::Value::object();
  out["children"] = json::to_tree(*children);
  co_return out;
}

}  // namespace qz::rpc::collab
