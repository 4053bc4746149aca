#pragma once
// How dispatch shows chats: the reference a launched chat keeps to the chat that launched it, the
// reference a message carries, and a chat's status row as one caller sees it (what it may read, message
// and control). The status's `reception_paused` stays false here: the delivery state is not reachable
// from the collaboration state.

#include <optional>
#include <string>

#include "daemon/collab/access/principal.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::collab::dispatch {

// The agent id a chat shows: an external participant's name, else its harness's agent id.
std::string shown_agent_id(const protocol::session::SessionMeta& meta);

// This machine's id and name with the launching chat's id, agent and title.
protocol::session::ParentRef launcher_ref(const Collab& collab, const protocol::session::SessionMeta& meta);
// The chat's handle, agent, title and this machine's name.
protocol::events::PeerRef chat_ref(const Collab& collab, const protocol::session::SessionMeta& meta);
// The chat a parent reference names, as messages refer to it.
protocol::events::PeerRef ref_of_parent(const protocol::session::ParentRef& parent);

// The chat's status with the `ops` of `caller` (all false without one). Reads the chat's newest agent
// message on the blocking pool when the engine holds the chat and has not read it yet.
rt::awaitable<protocol::collab::CollabStatus> status_seen_by(std::shared_ptr<engine::Engine> engine,
                                                             std::shared_ptr<Collab> collab,
                                                             protocol::session::SessionMeta meta,
                                                             std::optional<access::Principal> caller);

}  // namespace qz::collab::dispatch
