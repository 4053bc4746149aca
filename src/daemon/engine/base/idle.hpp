#pragma once
// Whether a chat is at work, and the guarded stop of an idle harness, shared by the idle reaper, the
// put-away release and keep-awake; the count of turns at work, shared by the chats and keep-awake.

#include <cstdint>
#include <string>

#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// Whether the chat is at work: running, or its harness busy in the background. Never waits.
bool is_working(const SessionPtr& session);
// How many loaded chats run a turn or wait for the user. Never waits.
std::uint64_t active_turns(const SessionTable& table);
// Stops the chat's harness when it is live, idle and used by nothing else right now, holding the live
// hold then the turn hold so it never cuts into a turn. Never fails: a failed shutdown is logged.
rt::awaitable<void> stop_idle(std::string session_id, SessionPtr session);

}  // namespace qz::engine
