#pragma once
// The key under which a worktree's port block is recorded in the database.

#include <filesystem>
#include <string>

namespace qz::worktrees {

// The folder's canonical path, or its own text when it cannot be resolved. Blocks (file system).
std::string block_key(const std::filesystem::path& folder);

}  // namespace qz::worktrees
