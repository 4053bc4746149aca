#pragma once
// What the reading methods share: the collaboration state of the daemon and the namer of agents.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/error.hpp"
#include "daemon/collab/messages.hpp"
#include "daemon/collab/status.hpp"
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

// The collaboration messages' namer of agents.
qz::collab::messages::AgentNames agent_names(const EnginePtr& engine);

// A chat's status row, reference, agent and log: the collaboration state's own (status.hpp).
using qz::collab::agent_display_name;
using qz::collab::agent_id_of;
using qz::collab::event_log_of;
using qz::collab::peer_ref;

}  // namespace qz::rpc::collab
