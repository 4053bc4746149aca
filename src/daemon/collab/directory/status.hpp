#pragma once
// How collaboration answers describe one chat of this machine: its full status row, the short reference
// that travels with messages, the reference a launched chat keeps to its launcher, and where its event log
// is read (archived chats included). Built from the chat's record and the engine's hold of it.
//
// Blocking: status_of may read the chat's log once (its newest agent message, when no load cached it) and
// event_log_of opens an archived chat's log; call them where blocking is allowed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/collab/messages.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::core::eventlog {
class EventLog;
}
namespace qz::collab {

using protocol::collab::CollabStatus;
using protocol::session::SessionMeta;

// The collaboration state of the daemon, or Disabled when this build runs without one.
std::variant<std::shared_ptr<Collab>, CollabError> collab_of(const Parts& parts);

// An external participant's name (after "ext-"), else the harness's agent id of the chat.
std::string agent_id_of(const SessionMeta& m);

// The chat's status with every `ops` false.
CollabStatus status_of(const Parts& parts, const Collab& collab, const SessionMeta& m);
// The same with `ops` as `caller` may use the chat (none: all false). Waits only for a remote caller's
// relation (on a linked machine, at most 5 s a question).
rt::awaitable<CollabStatus> status_for(PartsPtr parts, std::shared_ptr<Collab> collab, SessionMeta m,
                                       std::optional<access::Principal> caller);

protocol::events::PeerRef peer_ref(const Collab& collab, const SessionMeta& m);
// What a chat launched by `launcher` carries as its parent.
protocol::session::ParentRef parent_ref(const Collab& collab, const SessionMeta& launcher);
// The chat a parent reference names, as messages refer to it.
protocol::events::PeerRef ref_of_parent(const protocol::session::ParentRef& parent);

// The log the engine holds for the chat, else an archived chat's log opened on its own; none otherwise.
std::shared_ptr<core::eventlog::EventLog> event_log_of(const Parts& parts, const SessionMeta& m);

}  // namespace qz::collab
