#pragma once
// OpenCode's row of the agent table.

#include <span>

#include "adapters/agents/def.hpp"

namespace qz::adapters::agents::opencode {

extern const HarnessDef DEF;
// The family's rows: DEF alone.
std::span<const HarnessDef* const> agent_rows();

}  // namespace qz::adapters::agents::opencode
