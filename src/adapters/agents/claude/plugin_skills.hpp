#pragma once
// The skills folders of the Claude Code plugins the user installed for themselves and switched on.
// Reads Claude Code's own files (never writes them); blocks briefly.

#include <filesystem>
#include <vector>

#include "adapters/setup/home.hpp"

namespace qz::adapters::agents::claude::setup {

// One entry per user-scope installation of an enabled plugin, in the installed-plugins file's order. Never
// fails: a missing or unreadable file gives a shorter or empty list. Folders are not checked to exist.
std::vector<adapters::setup::OwnSkills> plugin_skills(const std::filesystem::path& home);

}  // namespace qz::adapters::agents::claude::setup
