#include "daemon/rpc/collab/identity.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/collab/directory/family.hpp"
#include "daemon/rpc/collab/answer.hpp"
#include "protocol/collab_answers.hpp"

namespace qz::rpc::collab {

Outcome whoami(::qz::collab::PartsPtr parts, protocol::params::CollabWhoamiParams p) {
  return to_outcome(::qz::collab::whoami(*parts, p.token, p.session_id));
}

json::Value status(std::shared_ptr<::qz::collab::Collab> state, NoParams) {
  const auto& collab = *state;
  json::Value out = json::Value::object();
  out["machine"] = collab.this_machine();
  out["machine_name"] = collab.machine_name();
  out["enabled"] = collab.settings().enabled;
  out["contract"] = protocol::collab::kCollabContract;
  return out;
}

rt::awaitable<Outcome> tree(::qz::collab::PartsPtr parts, protocol::params::CollabTreeParams p) {
  auto op = ::qz::collab::tree(std::move(parts), std::move(p.session_id));
  auto family = co_await std::move(op);
  if (!family.ok()) co_return refused(std::move(family).error());
  json::Value out = json::Value::object();
  out["root"] = json::to_tree(family->root);
  out["children"] = json::to_tree(family->children);
  co_return out;
}

rt::awaitable<Outcome> children_of(::qz::collab::PartsPtr parts, protocol::params::CollabChildrenOfParams p) {
  auto op = ::qz::collab::children_here(std::move(parts), std::move(p.parent_handle));
  auto children = co_await std::move(op);
  if (!children.ok()) co_return refused(std::move(children).error());
  co_return json::to_tree(protocol::collab::CollabChildren{std::move(*children)});
}

}  // namespace qz::rpc::collab
