#pragma once
// A chat or outside participant as the collaboration feature shows it to anyone (no caller's view: `ops`
// stay empty), and the peer reference that names it to another machine.

#include <string>

#include "protocol/collab_status.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"

namespace qz::collab {

class Collab;

// The agent id: the participant's name for an "ext-" id, else the harness's agent id.
std::string agent_id_of(const protocol::session::SessionMeta& meta);
// Never fails. `reception_paused`: whether delivery holds the chat's messages back.
protocol::collab::CollabStatus status_of(const Collab& collab, const protocol::session::SessionMeta& meta,
                                         bool reception_paused = false);
protocol::events::PeerRef peer_ref(const Collab& collab, const protocol::session::SessionMeta& meta);

}  // namespace qz::collab
