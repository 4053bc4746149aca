#pragma once
// The daemon's own git worktrees of a user's repository, all kept under one root folder:
//   root/<repo_name>/<dir_name>             the worktree of one branch
//   root/<repo_name>/.meta/<dir_name>.json  its metadata record
//   root/.merge-tmp/<suffix>                short-lived detached worktrees of a merge (never listed)
// Every call blocks while git runs; callers use the blocking pool or threads of their own. Nothing here
// locks or logs: all state lives in git and in files under the root.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worktree/repo_locks.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::worktree {

enum class WorktreeStatus { active, dirty, missing };
QZ_JSON_ENUM(WorktreeStatus, active, dirty, missing)

struct WorktreeInfo {
  std::string id;  // "<repo_name>/<dir_name>" in scope, else the canonical path
  std::filesystem::path repo_root;
  std::string branch;  // short name; "HEAD" when detached
  std::filesystem::path path;
  std::string base_ref;
  WorktreeStatus status = WorktreeStatus::active;
};

struct TrackedWorktree {
  WorktreeInfo info;
  std::optional<std::string> created_branch_head;  // set only when this call created the branch
};

struct WorktreeMeta {
  std::string branch;
  std::string base_ref;
  std::uint64_t created_at_ms = 0;
};
QZ_JSON_RECORD(WorktreeMeta, (branch, base_ref, created_at_ms), )

struct FileDiff {
  std::string path;
  std::string status;   // "A", "D", "R" or "M"
  std::string unified;  // the file's chunk of the unified diff, from its "diff --git " line
};

struct MergeOutcome {
  // Merged: the merge commit, which the base branch now points at. Conflicts: git's list of conflicted
  // paths; the merge was aborted and nothing changed.
  std::optional<std::string> merged;
  std::vector<std::string> conflicts;
};

// "feature/login" -> "feature-login": every character other than an ASCII letter, digit, '_', '-' or '.'
// becomes one '-'.
std::string dir_name_for(std::string_view branch);

class WorktreeManager {
 public:
  explicit WorktreeManager(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // A worktree of `branch` (created from `base`, or from the main checkout's HEAD, when it does not exist)
  // with its metadata. A failure after git added the worktree removes it again, and deletes the branch
  // when this call created it and it has not moved since.
  Result<TrackedWorktree> create_tracked(const std::filesystem::path& repo, std::string_view branch,
                                         const std::optional<std::string>& base);
  // The id and path create_tracked gives `branch`'s worktree, without touching git or the folder.
  Result<std::pair<std::string, std::filesystem::path>> planned(const std::filesystem::path& repo,
                                                                std::string_view branch) const;
  // Removes what a creation of `branch`'s worktree cut short (the daemon stopped meanwhile) left at the path
  // create_tracked makes: the folder, git's registration of it, locked or not, and its metadata. The branch
  // stays. Nothing there: nothing done.
  Result<void> clear_unfinished(const std::filesystem::path& repo, std::string_view branch);
  // The repository's worktrees in git's order, never the main checkout nor a merge's temporary one.
  // Without include_all only this manager's own worktrees that are on a branch.
  Result<std::vector<WorktreeInfo>> list_scoped(const std::filesystem::path& repo, bool include_all);
  // Deletes the branch only while it still points at expected_head.
  Result<void> delete_branch_at(const std::filesystem::path& repo, std::string_view branch,
                                std::string_view expected_head);
  void remove_meta(std::string_view repo_name, std::string_view dir_name);
  static Result<std::string> repo_name(const std::filesystem::path& path);

  // What a worktree changed against the merge base with `base`: committed, uncommitted and untracked
  // (not ignored) files, sorted by path bytes.
  Result<std::vector<FileDiff>> diff_vs_base(const std::filesystem::path& worktree, std::string_view base);

  // Lands `branch` on `base` with a merge commit: in the main checkout when it is clean and on the base,
  // else in a temporary detached worktree, after which the base branch is moved only if it still points
  // where the merge started.
  Result<MergeOutcome> merge_to_base(const std::filesystem::path& repo, std::string_view branch, std::string_view base);

  // Records everything uncommitted (not ignored) as a commit on "quillory/uncommitted-<12 hex>", leaving
  // the worktree's files, index and branch untouched. Answers the branch name.
  Result<std::string> save_uncommitted(const std::filesystem::path& worktree);

  // Unregisters and deletes a worktree; a detached one's commit is first kept under
  // "refs/heads/quillory/saved-worktree-<id>".
  Result<void> remove(const std::filesystem::path& repo, const std::filesystem::path& worktree, bool force);

 private:
  Result<MergeOutcome> merge_in_place(const std::filesystem::path& repo, std::string_view branch);
  Result<MergeOutcome> merge_via_temp_worktree(const std::filesystem::path& repo, std::string_view branch,
                                               std::string_view base);
  std::filesystem::path root_;
  // Shared by the copies of this manager.
  std::shared_ptr<RepositoryLocks> locks_ = std::make_shared<RepositoryLocks>();
};

}  // namespace qz::core::worktree
