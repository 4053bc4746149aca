#pragma once
// A repository's worktree setup file (".quillory/worktree.toml", a small TOML subset, or the pattern list
// ".worktreeinclude") and the file operations that carry it out in a new worktree. Blocking calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace qz::core::worktree_setup {

struct WorktreeSetup {
  std::vector<std::string> copy;   // globs of git-ignored files to copy from the main checkout
  std::vector<std::string> clone;  // folders to clone copy-on-write
  std::optional<std::string> setup;
  std::optional<std::string> teardown;
  std::uint16_t ports = 0;  // 0..1000
  bool from_include = false;
};

// None when neither file can be read; an error only for a setup file that does not parse.
Result<std::optional<WorktreeSetup>> load(const std::filesystem::path& repo_root);
Result<WorktreeSetup> parse(std::string_view text);

std::string strip_comment(std::string_view line);
std::string unescape(std::string_view s);
Result<std::string> parse_string(std::string_view value);
Result<std::vector<std::string>> parse_string_array(std::string_view value);

// "*" any run, "?" one character, "**" whole segments; a pattern without "/" matches the file name at
// any depth.
bool glob_match(std::string_view pattern, std::string_view path);

// The copied paths in git's order. The first failure stops (files already copied stay).
Result<std::vector<std::string>> copy_ignored(const std::filesystem::path& main, const std::filesystem::path& worktree,
                                              const std::vector<std::string>& patterns);
// Nothing when cloned, a note when skipped, an error for an entry outside the repository.
Result<std::optional<std::string>> clone_dir(const std::filesystem::path& main, const std::filesystem::path& worktree,
                                             std::string_view entry);

// QUIL_WORKTREE, then PORT and QUIL_PORT_BASE when a port block exists.
std::vector<std::pair<std::string, std::string>> env_for(const std::filesystem::path& worktree,
                                                         std::optional<std::uint16_t> port_base);

}  // namespace qz::core::worktree_setup
