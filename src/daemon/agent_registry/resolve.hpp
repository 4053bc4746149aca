#pragma once
// Agent ids as clients name them, turned into the built-in agent they mean.

#include <string_view>

#include "adapters/agents/def.hpp"
#include "support/error.hpp"

namespace qz::agent_registry {

// The built-in agent whose id is `agent_id` byte for byte; otherwise invalid_params "unknown agent `{id}`".
Result<const adapters::HarnessDef*> resolve(std::string_view agent_id);

}  // namespace qz::agent_registry
