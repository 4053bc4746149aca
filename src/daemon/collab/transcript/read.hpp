#pragma once
// A chat's rendered transcript: its event log scanned once, forward, on the blocking pool under the
// transcript gate, and rendered within a byte budget. Who may read it is the caller's to decide.

#include <cstdint>
#include <memory>

#include "daemon/collab/messages.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/collab/transcript/renderer.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::core::eventlog {
class EventLog;
}

namespace qz::collab::transcript {

// "(no messages yet)" without a log. A scan that fails is logged and answered with the empty transcript,
// never a partial one.
rt::awaitable<Result<Rendered, CollabError>> read(std::string label,
                                                  std::shared_ptr<const core::eventlog::EventLog> log,
                                                  std::uint64_t budget, messages::AgentNames names);

// The chat's own agent as its transcript names it: the display name of its agent id, or for an external
// participant ("ext-" ids) of the name after "ext-".
std::string speaker_label(const protocol::session::SessionMeta& chat, const messages::AgentNames& names);

// `read` for the chat with record `chat` and event log `log` (none when it has none).
rt::awaitable<Result<Rendered, CollabError>> transcript_of(protocol::session::SessionMeta chat,
                                                           std::shared_ptr<const core::eventlog::EventLog> log,
                                                           std::uint64_t budget, messages::AgentNames names);

}  // namespace qz::collab::transcript
