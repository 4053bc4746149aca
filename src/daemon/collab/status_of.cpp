/*
 * Turns a chat's session record into the status and the peer reference shown outside it. Both put
 * the same machine-and-session handle on it and take the agent id from agent_id_of, so the two
 * name a chat alike.
 */
#include "daemon/collab/status_of.hpp"

#include <algorithm>

#include "adapters/harness.hpp"
#include "daemon/collab/collab.hpp"

namespace qz::collab {

std::string agent_id_of(const protocol::session::SessionMeta& meta) {
  // Cuts the four characters of "ext-": "ext-scout" gives "scout".
  if (handles::is_external(meta.id)) return meta.id.substr(4);
  return adapters::harness::agent_id(meta.harness, meta.agent);
}

protocol::collab::CollabStatus status_of(const Collab& collab, const protocol::session::SessionMeta& meta,
                                         bool reception_paused) {
  protocol::collab::CollabStatus s;
  s.handle = collab.this_machine() + "/" + meta.id;
  s.session_id = meta.id;
  s.agent_id = agent_id_of(meta);
  s.title = meta.title;
  s.machine = collab.this_machine();
  s.machine_name = collab.machine_name();
  s.state = meta.state;
  s.pending_approvals = meta.pending_approvals;
  s.archived = meta.archived;
  s.branch = meta.branch;
  s.parent = meta.parent;
  s.reception_paused = reception_paused;
  s.collab_tools = true;
  // An external participant leaves the workspace path and activity time at their defaults.
  if (handles::is_external(meta.id)) {
    s.participant = std::string(protocol::collab::kParticipantExternal);
  } else {
    s.workspace_path = meta.workspace_path;
    // Activity is never shown as older than the chat: created at 900 with last activity 0 gives
    // 900.
    s.last_activity_ms = std::max(meta.created_at_ms, meta.last_activity_ms);
  }
  return s;
}

protocol::events::PeerRef peer_ref(const Collab& collab, const protocol::session::SessionMeta& meta) {
  return {collab.this_machine() + "/" + meta.id, agent_id_of(meta), meta.title, collab.machine_name()};
}

}  // namespace qz::collab
