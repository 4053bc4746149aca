#pragma once
// How the reading methods see a chat of this machine: its status row as a caller sees it, the reference a
// forwarded call presents, its agent's id and display name, and its event log (archived chats included).
//
// Blocking: event_log_of opens an archived chat's log from disk (call it on the blocking pool);
// status_for reads a loaded chat's newest agent message on the blocking pool when it is not cached.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/error.hpp"
#include "daemon/collab/messages.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::core::eventlog {
class EventLog;
}
namespace qz::engine {
class Engine;
}

namespace qz::rpc::collab {

using protocol::collab::CollabStatus;
using protocol::session::SessionMeta;
using CollabPtr = std::shared_ptr<qz::collab::Collab>;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The collaboration state of the daemon, or Disabled when this build runs without one.
std::variant<CollabPtr, qz::collab::CollabError> collab_of(engine::Engine& engine);

// An outside participant's name, else the agent id of the chat's harness.
std::string agent_id_of(const SessionMeta& meta);
// The agent registry's display name of an agent id.
std::string agent_display_name(engine::Engine& engine, std::string_view agent_id);
// The collaboration messages' namer of agents.
qz::collab::messages::AgentNames agent_names(const EnginePtr& engine);

protocol::events::PeerRef peer_ref(const qz::collab::Collab& collab, const SessionMeta& meta);

// The chat's row with every `ops` flag off.
CollabStatus status_of(const qz::collab::Collab& collab, const SessionMeta& meta,
                       std::optional<std::string> last_message);
// The row as `caller` sees it: `ops` from the reach and control rules.
rt::awaitable<CollabStatus> status_for(EnginePtr engine, CollabPtr collab, qz::collab::access::Principal caller,
                                       SessionMeta meta);

// A loaded chat's log, else an archived chat's opened from its folder; none otherwise.
std::shared_ptr<const core::eventlog::EventLog> event_log_of(engine::Engine& engine, const SessionMeta& meta);

}  // namespace qz::rpc::collab
