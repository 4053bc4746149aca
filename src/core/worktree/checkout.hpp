#pragma once
// A repository's checkouts: the canonical form of paths, and which git ignores. Blocking calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace qz::core::checkout {

// The canonical form of a path that may not exist yet: its nearest existing ancestor canonicalised with
// the rest appended; the path unchanged when no ancestor resolves. Never fails.
std::filesystem::path normalize(const std::filesystem::path& path);

struct Checkout {
  std::filesystem::path path;
  std::optional<std::string> branch;  // short name; absent when detached
  bool is_primary = false;
};

struct RepoCheckouts {
  std::filesystem::path primary;  // the parent of the common git folder
  std::vector<Checkout> checkouts;
  std::optional<std::filesystem::path> main_worktree;  // git's first entry, when it was kept
};

enum class Landed { merged, open, nothing };

struct CheckoutStatus {
  std::filesystem::path path;
  std::filesystem::path repo_root;
  bool is_worktree = true;
  std::optional<std::string> branch;
  std::string head;
  std::string base_ref;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool dirty = false;
  Landed landed = Landed::nothing;
};

// The checkouts of the repository holding `path`, in git's order; gone and prunable ones are left out.
Result<RepoCheckouts> list_repo(const std::filesystem::path& path);
// One result per given checkout, in order, read by up to `max_workers` threads (at least one).
std::vector<Result<CheckoutStatus>> statuses(const RepoCheckouts& repo, const std::vector<const Checkout*>& which,
                                             std::size_t max_workers);
// (name, commit id) of the base branch: the wanted ref, origin's HEAD, main or master.
Result<std::pair<std::string, std::string>> resolve_base(const std::filesystem::path& repo,
                                                         const std::optional<std::string>& wanted);
std::optional<std::string> rev_oid(const std::filesystem::path& repo, std::string_view rev);
// The checkout whose folder holds the path most closely, or none.
const Checkout* attribute(const std::vector<Checkout>& checkouts, const std::filesystem::path& path);

}  // namespace qz::core::checkout

namespace qz::core::checkout {

// The subset of `paths` (relative to `repo`) that git ignores. Paths travel NUL-separated, so any byte
// but NUL is fine; input is written while output is read, so any number of paths works. A git that
// fails (not a repository, killed) makes every path count as not ignored. Blocks.
Result<std::set<std::string>> ignored_paths(const std::filesystem::path& repo, const std::set<std::string>& paths);

}  // namespace qz::core::checkout
