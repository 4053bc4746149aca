/*
 * Decides what a Principal may do with a chat on this machine. resolve_local finds the target and
 * passes it to check, which asks controls for a cancel and reach for reading or messaging. Reach
 * tries the fixed rules first, then the launch tree, then read grants. Only a remote caller's tree
 * relation may wait on another machine; the other answers come from local state and, for archived
 * chats, the database.
 */
#include "daemon/collab/access/rules.hpp"

namespace qz::collab::access {

namespace {

// Ends the climb in controls even if the parent links form a cycle; running out of steps means no
// control.
constexpr int kMaxControlSteps = 64;

std::string parent_text(const protocol::session::ParentRef& p) { return p.machine + "/" + p.session_id; }

// Parent, child or sibling, for two participants of this machine.
bool related_here(const std::string& here, const SessionMeta& caller, const SessionMeta& target) {
  // The three cases are the target as the caller's parent, as its child, and as its sibling.
  // Siblings compare the whole parent reference, so two chats here that were launched by the same
  // chat on another machine are related too.
  const auto& cp = caller.parent;
  const auto& tp = target.parent;
  if (cp && cp->machine == here && cp->session_id == target.id) return true;
  if (tp && tp->machine == here && tp->session_id == caller.id) return true;
  return cp && tp && cp->machine == tp->machine && cp->session_id == tp->session_id;
}

// What the rules decide before any linked machine is asked: the answer, or none when the tree decides.
std::optional<Reach> reach_before_tree(const Collab& collab, const Principal& p, const SessionMeta& target) {
  using K = Principal::Kind;
  // The order of these tests is part of the rules. The user passes before the external switch is
  // looked at, while an external participant is shut out by "off" before the tests for being the
  // chat itself and for global access.
  if (p.kind == K::user) return Reach::full;
  const auto settings = collab.settings();
  if (settings.external == "off" && (p.kind == K::external || handles::is_external(target.id))) return Reach::none;
  if (p.kind != K::remote && p.meta.id == target.id) return Reach::full;
  if (settings.global_access) return Reach::full;
  return std::nullopt;
}

Reach granted(const Collab& collab, const Principal& p, const SessionMeta& target) {
  // Grants are keyed by the bare session id for a caller of this machine and by the full handle
  // for a remote one, while the target is a full handle in both cases. Building either key
  // differently would miss the grant.
  const std::string reader = p.kind == Principal::Kind::remote ? p.handle : p.meta.id;
  return collab.has_grant(reader, collab.this_machine() + "/" + target.id) ? Reach::read : Reach::none;
}

}  // namespace

// Goes from cheap to costly: the target's own parent, then children already recorded, then
// questions to the caller's machine. Without a remote connection, only the first two can relate
// the chats. The parameters are taken by value because the coroutine may outlive the caller's
// temporaries while it waits.
rt::awaitable<bool> relation_of_remote(Judge j, std::string caller, SessionMeta target) {
  if (target.parent && parent_text(*target.parent) == caller) co_return true;
  if (j.collab.has_remote_child(target.id, caller)) co_return true;
  auto h = handles::Handle::parse(caller, j.collab.this_machine());
  if (!h || !j.remote) co_return false;
  const std::string target_handle = j.collab.this_machine() + "/" + target.id;
  auto asking = j.remote->children_on(h->machine, target_handle);
  auto children = co_await std::move(asking);
  for (const auto& child : children) {
    if (child != caller) continue;
    // Remembered so that the next request from this child is answered without asking its machine
    // again.
    j.collab.add_remote_child(target.id, caller);
    co_return true;
  }
  // The remaining case is siblings, which needs a parent on the target's side to compare with.
  if (!target.parent) co_return false;
  protocol::events::PeerRef via;
  via.handle = target_handle;
  via.title = target.title;
  via.machine_name = j.collab.machine_name();
  auto reading = j.remote->parent_of(caller, std::move(via));
  auto parent = co_await std::move(reading);
  co_return parent&&* parent == parent_text(*target.parent);
}

Reach reach_here(const Collab& collab, const Principal& p, const SessionMeta& target) {
  if (auto decided = reach_before_tree(collab, p, target)) return *decided;
  // For a remote caller the tree is skipped here, so without a fixed rule it gets at most read
  // through a grant.
  if (p.kind != Principal::Kind::remote && related_here(collab.this_machine(), p.meta, target)) return Reach::full;
  return granted(collab, p, target);
}

rt::awaitable<Reach> reach(Judge j, Principal p, SessionMeta target) {
  if (p.kind != Principal::Kind::remote) co_return reach_here(j.collab, p, target);
  if (auto decided = reach_before_tree(j.collab, p, target)) co_return *decided;
  auto relating = relation_of_remote(j, p.handle, target);
  if (co_await std::move(relating)) co_return Reach::full;
  co_return granted(j.collab, p, target);
}

// Climbs from the target towards its root and succeeds when a parent is the caller, so control
// runs down the chain only. If A launched B and B launched C, A controls B and C, but C controls
// neither and siblings don't control each other. Being the chat itself gives no control.
bool controls(const Judge& j, const Principal& p, const SessionMeta& target) {
  if (handles::is_external(target.id)) return false;
  if (p.kind == Principal::Kind::user) return true;
  if (p.kind == Principal::Kind::external && j.collab.settings().external == "off") return false;
  const std::string caller = handle_of(j.collab, p);
  const std::string& here = j.collab.this_machine();
  SessionMeta current = target;
  for (int step = 0; step < kMaxControlSteps; ++step) {
    if (!current.parent) return false;
    const auto& parent = *current.parent;
    // Compared before the machine test, so a remote caller that is the direct parent is
    // recognised; the chain can't be followed past a parent elsewhere.
    if (parent_text(parent) == caller) return true;
    if (parent.machine != here) return false;
    auto up = participant_meta(j.collab, j.chats, parent.session_id);
    if (!up) return false;
    current = std::move(*up);
  }
  return false;
}

rt::awaitable<std::optional<CollabError>> check(Judge j, Principal p, SessionMeta target, Action action) {
  const std::string h = j.collab.this_machine() + "/" + target.id;
  // Cancel is settled without reach: full reach, even through global access, doesn't permit it.
  if (action == Action::cancel) {
    if (controls(j, p, target)) co_return std::nullopt;
    co_return CollabError::forbidden("not permitted to cancel " + h +
                                     ": only the chat that launched it (directly or through chats it launched) or "
                                     "the user can");
  }
  auto judging = reach(j, p, target);
  const Reach r = co_await std::move(judging);
  if (action == Action::read) {
    if (r == Reach::none) co_return CollabError::forbidden("not permitted to read " + h);
    co_return std::nullopt;
  }
  // Missing access is reported before the archived state, so a caller with no reach isn't told
  // that the chat is archived.
  if (r == Reach::none) co_return CollabError::forbidden("not permitted to message " + h);
  if (target.archived)
    co_return CollabError::archived(h + " is archived: it can be read, not messaged, until the user restores it");
  if (r == Reach::read)
    co_return CollabError::forbidden(h + " was attached for reading only; it can't be messaged from this chat");
  co_return std::nullopt;
}

rt::awaitable<std::variant<std::optional<SessionMeta>, CollabError>> resolve_local(Judge j, Principal p,
                                                                                   handles::Handle h, Action action) {
  using Out = std::variant<std::optional<SessionMeta>, CollabError>;
  // An empty optional is not a refusal: it tells the caller that the handle belongs to another
  // machine.
  if (h.machine != j.collab.this_machine()) co_return Out{std::optional<SessionMeta>{}};
  auto meta = participant_meta(j.collab, j.chats, h.session_id);
  if (!meta) co_return Out{CollabError::unknown("unknown chat " + h.text())};
  auto checking = check(j, p, *meta, action);
  auto refused = co_await std::move(checking);
  if (refused) co_return Out{std::move(*refused)};
  co_return Out{std::move(meta)};
}

// Must agree with check: read needs any reach, message needs full reach and a chat that isn't
// archived. Reach::read without control gives {true, false, false}.
protocol::collab::CollabOps ops_for(Reach r, bool controls, const SessionMeta& target) {
  return {r != Reach::none, r == Reach::full && !target.archived, controls};
}

}  // namespace qz::collab::access
