#pragma once
// Work trees that a restore could damage beyond the chat's own work get no checkpoints: the file-system
// root, a home directory or any directory containing one, and any directory containing the store itself.
// Paths are compared by name and, where they exist, by file identity, so another spelling of the same
// directory (a symbolic link, a bind mount) is caught too. Blocking file-system reads only.

#include <filesystem>
#include <vector>

#include "support/error.hpp"

namespace qz::adapters::checkpoint {

// Nothing when accepted; else "checkpoints unavailable for workspace {}: {}, which a restore would
// revert" (kind refused).
Result<void> refuse_unsafe_work_tree(const std::filesystem::path& work_tree, const std::filesystem::path& git_dir);

// The canonical form of a path that may not exist yet: its nearest existing ancestor resolved, the missing
// names appended unchanged. "checkpoint: resolving {}" (not absolute-able) or "checkpoint: can't resolve {}".
Result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// The path itself, or its nearest ancestor that exists (not following a final symbolic link).
std::filesystem::path nearest_existing(const std::filesystem::path& path);

// Whether `dir` is `target` or contains it: same identity, or the target's trailing names found under
// `dir` with the target's identity.
bool contains_by_identity(const std::filesystem::path& dir, const std::filesystem::path& target);

// The user's home directory candidates, canonical, failures and consecutive repeats left out.
std::vector<std::filesystem::path> home_dirs();

}  // namespace qz::adapters::checkpoint
