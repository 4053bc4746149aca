#pragma once
// Claude Code's row of the agent table.

#include <filesystem>
#include <span>
#include <vector>

#include "adapters/agents/def.hpp"

namespace qz::adapters::agents::claude {

extern const HarnessDef DEF;
// The family's rows: DEF alone.
std::span<const HarnessDef* const> agent_rows();
// The own-skills column of the Claude Code rows: the skills folders of the user's enabled plugins
// (plugin_skills.cpp).
std::vector<adapters::setup::OwnSkills> own_skills(const std::filesystem::path& home);

}  // namespace qz::adapters::agents::claude
