#pragma once
// The two files the daemon keeps in every checkpoint repository's `info` directory, and the write that
// replaces a file only when its content changed, never leaving it half written. Blocking.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace qz::adapters::checkpoint {

// Directories that are never source and would make snapshots slow and huge.
inline constexpr std::string_view kManagedExclude =
    "# Managed by qz checkpoints (rewritten on every open): never-source\n"
    "# directories that would make snapshots slow and huge.\n"
    "node_modules/\n"
    "target/\n"
    ".venv/\n"
    "__pycache__/\n"
    ".pytest_cache/\n"
    ".mypy_cache/\n"
    ".gradle/\n"
    ".DS_Store\n";

// Snapshots store each file's bytes as they are and restores write back the same bytes.
inline constexpr std::string_view kManagedAttributes =
    "# Managed by qz checkpoints: checkpoint round-trips must be byte-exact, so\n"
    "# the workspace's own .gitattributes conversions are neutralized.\n"
    "* -text -ident !filter !working-tree-encoding !eol\n";

// Leaves the file alone when it already holds `content`; else writes "{file}.tmp-{pid}" and renames it
// over the file. Errors: "checkpoint: writing {tmp}" or "checkpoint: replacing {file}" over the system error.
Result<void> write_atomic_if_changed(const std::filesystem::path& file, std::string_view content);

}  // namespace qz::adapters::checkpoint
