/*
 * Answers who a caller is and which chats surround it. Each entry point first takes the
 * collaboration state from collab_of(), returning its error when there is none, and then settles
 * which chat it works on. tree() puts the root's status together with the children found here and
 * on the linked machines, while children_here() answers from this machine alone, so a listing
 * asked for by another machine doesn't fan out again.
 */
#include "daemon/collab/directory/family.hpp"

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/directory/status.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

namespace {

using protocol::collab::CollabStatus;

// Passes no `via`, so the caller is named by token or session id alone. Only the metadata of the
// resolved principal is kept; a refusal comes back as the error.
Result<SessionMeta, CollabError> caller(const Parts& parts, const Collab& collab,
                                        const std::optional<std::string>& token,
                                        const std::optional<std::string>& session_id) {
  access::EngineChats chats(parts);
  auto resolved = access::principal(collab, chats, token, session_id, std::nullopt);
  if (auto* refused = std::get_if<CollabError>(&resolved)) return std::move(*refused);
  return std::move(std::get<access::Principal>(resolved).meta);
}

}  // namespace

Result<protocol::collab::CollabIdentity, CollabError> whoami(const Parts& parts,
                                                             const std::optional<std::string>& token,
                                                             const std::optional<std::string>& session_id) {
  auto state = collab_of(parts);
  if (auto* off = std::get_if<CollabError>(&state)) return std::move(*off);
  const Collab& collab = *std::get<std::shared_ptr<Collab>>(state);
  auto found = caller(parts, collab, token, session_id);
  if (!found) return std::move(found).error();
  const SessionMeta& m = *found;
  protocol::collab::CollabIdentity id;
  id.handle = collab.this_machine() + "/" + m.id;
  id.session_id = m.id;
  id.agent_id = agent_id_of(m);
  id.title = m.title;
  // True for a parent on any machine, whereas tree() climbs only to a parent on this one.
  id.is_child = m.parent.has_value();
  id.machine = collab.this_machine();
  id.machine_name = collab.machine_name();
  return id;
}

rt::awaitable<Result<Family, CollabError>> tree(PartsPtr parts, std::optional<std::string> session_id) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<std::shared_ptr<Collab>>(std::move(state));
  auto found = caller(*parts, *collab, std::nullopt, session_id);
  if (!found) co_return std::move(found).error();
  SessionMeta root = std::move(*found);
  // Climbs one step at most: for a grandchild the root is its parent, not the topmost chat. A chat
  // whose parent is on another machine, or is no longer in the table, stays the root itself.
  if (root.parent && root.parent->machine == collab->this_machine())
    if (auto parent = parts->chats->table().get_session(root.parent->session_id)) root = std::move(*parent);
  auto of_root = [parts, collab, root] { return status_of(*parts, *collab, root); };
  auto describing = rt::spawn_blocking(std::move(of_root));
  CollabStatus root_status = co_await std::move(describing);
  // The handle has to be read before root_status is moved into the answer below.
  auto gathering = all_children_of(parts, collab, root_status.handle);
  auto children = co_await std::move(gathering);
  co_return Family{std::move(root_status), std::move(children)};
}

rt::awaitable<Result<std::vector<CollabStatus>, CollabError>> children_here(PartsPtr parts, std::string parent_handle) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<std::shared_ptr<Collab>>(std::move(state));
  auto parsed = collab->parse_handle(parent_handle);
  if (auto* refused = std::get_if<CollabError>(&parsed)) co_return std::move(*refused);
  const auto parent = std::get<handles::Handle>(std::move(parsed));
  // The parent's machine isn't compared with this one: a chat here may have its parent on the
  // machine that asks.
  auto local = [parts, collab, parent] {
    std::vector<CollabStatus> out;
    for (const auto& child : children_of(*parts, *collab, parent.machine, parent.session_id))
      out.push_back(status_of(*parts, *collab, child));
    return out;
  };
  auto listing = rt::spawn_blocking(std::move(local));
  auto children = co_await std::move(listing);
  co_return children;
}

}  // namespace qz::collab
