/*
 * Builds the descriptions of a chat that other chats and callers get to see, from its stored
 * metadata and this machine's identity. The three reference builders are plain conversions, while
 * `status_seen_by` also asks the engine for the newest message and the access rules for what the
 * caller may do. External participants, known by their id prefix, take a different path wherever a
 * harness or workspace would be needed.
 */
#include "daemon/collab/dispatch/views.hpp"

#include <algorithm>

#include "adapters/harness.hpp"
#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/handles.hpp"
#include "daemon/engine/engine.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::dispatch {

using protocol::session::SessionMeta;

std::string shown_agent_id(const SessionMeta& meta) {
  // Drops the four bytes of "ext-", so "ext-bob" shows as "bob".
  if (handles::is_external(meta.id)) return meta.id.substr(4);
  return adapters::harness::agent_id(meta.harness, meta.agent);
}

protocol::session::ParentRef launcher_ref(const Collab& collab, const SessionMeta& meta) {
  return {collab.this_machine(), collab.machine_name(), meta.id, shown_agent_id(meta), meta.title};
}

protocol::events::PeerRef chat_ref(const Collab& collab, const SessionMeta& meta) {
  return {collab.this_machine() + "/" + meta.id, shown_agent_id(meta), meta.title, collab.machine_name()};
}

protocol::events::PeerRef ref_of_parent(const protocol::session::ParentRef& parent) {
  return {parent.machine + "/" + parent.session_id, parent.agent_id, parent.title, parent.machine_name};
}

// The arguments are taken by value because the coroutine may suspend and must not depend on the
// caller's objects meanwhile.
rt::awaitable<protocol::collab::CollabStatus> status_seen_by(std::shared_ptr<engine::Engine> engine,
                                                             std::shared_ptr<Collab> collab, SessionMeta meta,
                                                             std::optional<access::Principal> caller) {
  const bool external = handles::is_external(meta.id);
  protocol::collab::CollabStatus s;
  s.handle = collab->this_machine() + "/" + meta.id;
  s.session_id = meta.id;
  s.agent_id = shown_agent_id(meta);
  s.title = meta.title;
  s.machine = collab->this_machine();
  s.machine_name = collab->machine_name();
  s.state = meta.state;
  s.pending_approvals = meta.pending_approvals;
  s.archived = meta.archived;
  if (auto held = engine->get_daemon_session(meta.id)) {
    if (auto known = held->cached_agent_message()) {
      s.last_message = std::move(*known);
    } else {
      // The lambda holds its own pointer to the session, which keeps it alive while the blocking
      // pool reads.
      auto reading = rt::spawn_blocking([held] { return held->last_agent_message(); });
      s.last_message = co_await std::move(reading);
    }
  }
  s.branch = meta.branch;
  if (!external) s.workspace_path = meta.workspace_path;
  s.parent = meta.parent;
  s.participant = external ? std::string(protocol::collab::kParticipantExternal) : "chat";
  s.collab_tools = true;
  // The later of the two times is used, so a chat whose recorded activity is older than its
  // creation, or zero, shows its creation time.
  if (!external) s.last_activity_ms = std::max(meta.created_at_ms, meta.last_activity_ms);
  if (caller) {
    access::EngineChats chats(*engine);
    // The judge refers to `chats` and `*collab`, so both have to outlive the wait below; they do,
    // as they live in this coroutine's frame.
    access::Judge judge{*collab, chats, nullptr};
    auto reaching = access::reach(judge, *caller, meta);
    const access::Reach r = co_await std::move(reaching);
    s.ops = access::ops_for(r, access::controls(judge, *caller, meta), meta);
  }
  co_return s;
}

}  // namespace qz::collab::dispatch
