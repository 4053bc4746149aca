#pragma once
// Agent ids as clients name them, turned into the harness family and agent they mean.

#include <string_view>

#include "adapters/harness.hpp"
#include "support/error.hpp"

namespace qz::agent_registry {

// "acp:<command>", an id of the agent table (a built-in ACP agent runs in the ACP family), or a native
// family's name ("claude_code" too); otherwise invalid_params "unknown agent `{id}`".
Result<adapters::harness::ResolvedAgent> resolve(std::string_view agent_id);

}  // namespace qz::agent_registry
