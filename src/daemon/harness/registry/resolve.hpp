#pragma once
// Agent ids as clients name them, turned into the harness family and agent they mean.

#include <span>
#include <string_view>

#include "adapters/harness.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::agent_registry {

// "acp:<command>", an id of the agent table (a built-in ACP agent runs in the ACP family), or a native
// family's name ("claude_code" too); otherwise invalid_params "unknown agent `{id}`".
Result<adapters::harness::ResolvedAgent> resolve(std::string_view agent_id);

// The agent id a new chat runs when its client names none.
std::string default_agent_id();

// The same for a caller other than the user's own client (an agent, a linked machine): it never chooses a
// command line to run. An agent id that names one resolves only when one of `chats` (the user's) already
// runs it, as an ACP agent the user set up does; otherwise "unknown agent `{id}`" as above.
Result<adapters::harness::ResolvedAgent> resolve_set_up(std::string_view agent_id,
                                                        std::span<const protocol::session::SessionMeta> chats);

}  // namespace qz::agent_registry
