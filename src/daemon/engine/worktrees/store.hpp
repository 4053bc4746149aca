#pragma once
// The daemon's record of the git worktrees it makes for chats: reuse of a branch's worktree, one database
// row per worktree kept in step with git, the fresh worktrees a failed chat creation may undo, the chats'
// setup statuses, and the teardown run before a worktree goes.
//
// Blocking: create_or_reuse, list, remove, discard and teardown run git or the teardown command and block
// (blocking pool or a block-in-place section); the rest only touch memory. Locks: `fresh` is held across
// git for a whole creation or reuse and for a discard, so two requests for one branch are served one after
// the other and a discard never interleaves with a reuse; `setups` is held only for single map operations,
// never across a wait; no call holds both.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/workspaces.hpp"
#include "core/worktree/manager.hpp"
#include "core/worktree/runner.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::worktrees {

using core::worktree::WorktreeInfo;
using SetupStatus = core::worktree_setup::SetupStatus;
using SetupSender = rt::WatchSender<SetupStatus>;

// The workspace key of the local folder at the path exactly as given.
std::string workspace_id(std::string_view workspace_path);

// The six members id, repo_root, branch, path, base_ref, status, in that order, never null.
// "active", "dirty" or "missing", as stored and as clients read it.
std::string_view status_word(core::worktree::WorktreeStatus s);

// Proof that this store just created a worktree nobody has confirmed yet. Moved into keep or discard, so
// one creation is confirmed or undone once.
class FreshWorktree {
 public:
  FreshWorktree(WorktreeInfo info, std::optional<std::string> created_branch_head)
      : info(std::move(info)), created_branch_head(std::move(created_branch_head)) {}
  FreshWorktree(FreshWorktree&&) = default;
  FreshWorktree& operator=(FreshWorktree&&) = default;
  FreshWorktree(const FreshWorktree&) = delete;
  FreshWorktree& operator=(const FreshWorktree&) = delete;

  WorktreeInfo info;
  std::optional<std::string> created_branch_head;  // set when the creation also made the branch
};

// Which chats (other than `except`) that are not archived work in one of the worktrees; an empty set when
// none. The engine answers this.
using SessionUses = std::function<Result<std::set<std::string>>(const std::vector<WorktreeInfo>& worktrees,
                                                                const std::optional<std::string>& except)>;

class WorktreeStore {
 public:
  WorktreeStore(std::filesystem::path root, std::shared_ptr<core::db::WorkspaceStore> db);

  const core::worktree::WorktreeManager& manager() const { return manager_; }
  core::worktree::WorktreeManager& manager() { return manager_; }

  // The branch's worktree made by this store, reused when listed (its own base ref kept), else created from
  // `base`; a FreshWorktree comes back only for a creation. Row write failures are logged, not returned.
  Result<std::pair<WorktreeInfo, std::optional<FreshWorktree>>> create_or_reuse(const std::filesystem::path& repo,
                                                                                std::string_view workspace_id,
                                                                                std::string_view branch,
                                                                                const std::optional<std::string>& base);
  // Confirms a creation.
  void keep(FreshWorktree fresh);
  // Every worktree of the repository, with a row written for each.
  Result<std::vector<WorktreeInfo>> list(const std::filesystem::path& repo, std::string_view workspace_id);
  // Removes the worktree, then its row (a failed row delete is only logged).
  Result<void> remove(const std::filesystem::path& repo, const std::filesystem::path& worktree, bool force);
  // Undoes a creation whose chat failed, unless the worktree was reused meanwhile or another chat uses it
  // (or that cannot be told): then everything stays. Never fails; logs what it did.
  void discard(FreshWorktree fresh, const SessionUses& uses, const std::optional<std::string>& except_session);

  // Runs the setup file's teardown command in the worktree and releases its port block; a note for the
  // caller to log, or none.
  std::optional<std::string> teardown(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                                      bool allow_shell, core::worktree_setup::TeardownTiming timing = {});

  // ---- setup statuses
  // Registers a chat's channel (made with pending) at chat creation.
  void add_setup(const std::string& session_id, SetupSender sender);
  // Gives the chat's status when it still has an entry; done and skipped end the entry.
  void give_status(const std::string& session_id, const SetupStatus& status);
  void forget_setup(const std::string& session_id);
  // The final status once there is one; none when the chat has no setup to wait for or its channel closed
  // first.
  rt::awaitable<std::optional<SetupStatus>> wait_setup(std::string session_id);
  // How many wait_setup calls watch the chat's entry now (for tests and diagnostics).
  std::size_t setup_waiters(const std::string& session_id);

  // The database row's fields of a worktree.
  static core::db::WorktreeFields row_of(const WorktreeInfo& info);

 private:
  void upsert_row(std::string_view workspace_id, const WorktreeInfo& info);
  void release_block(const std::filesystem::path& worktree);

  core::worktree::WorktreeManager manager_;
  std::shared_ptr<core::db::WorkspaceStore> db_;
  std::mutex setups_mutex_;
  std::map<std::string, SetupSender, std::less<>> setups_;
  std::mutex fresh_mutex_;
  std::map<std::filesystem::path, bool> fresh_;  // normalised path -> reused
};

}  // namespace qz::worktrees
