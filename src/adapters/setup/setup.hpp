#pragma once
// The setup view of the built-in agent table, and the MCP server entries kept in agents' own files.

#include <string>
#include <string_view>

#include "adapters/agents/def.hpp"

namespace qz::adapters::setup {

// The same lookup as agents::find.
const HarnessDef* find(std::string_view id);
// Every id in table order joined with ", ", for messages.
std::string ids_joined();

}  // namespace qz::adapters::setup
