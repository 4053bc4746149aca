// The worktree operations that must not overlap a chat's archive, delete or put-away release: each takes
// the worktree gate (shared to make or merge, exclusively to remove), then does its git work on the
// blocking pool.

#include <filesystem>
#include <system_error>

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"

namespace qz::engine {

namespace fs = std::filesystem;

rt::awaitable<Result<core::worktree::WorktreeInfo>> Worktrees::create_worktree(std::string workspace_path,
                                                                               std::string branch,
                                                                               std::optional<std::string> base_ref) {
  auto gate = co_await gate_.read();
  auto self = shared_from_this();
  auto op = rt::spawn_blocking([self, workspace_path, branch, base_ref]() -> Result<core::worktree::WorktreeInfo> {
    auto repo = self->require_known_path("workspace_path", workspace_path, false);
    if (!repo.ok()) return std::move(repo).error();
    std::error_code ec;
    if (!fs::is_directory(*repo, ec))
      return invalid_params("workspace_path `" + workspace_path + "` is not a directory");
    // Written down before git makes the branch: a daemon killed before its worktree is made removes the
    // branch at its next start. Settled here, so a caller that stops waiting still ends it.
    provisional::Creation record(self->data_dir_);
    record.keep_worktree();
    if (auto noted = record.note_worktree(self->store_->manager(), *repo, branch, base_ref); !noted.ok())
      return adapter_err(noted.error());
    auto made = self->store_->create_or_reuse(*repo, worktrees::workspace_id(workspace_path), branch, base_ref);
    if (made.ok() && made->second) self->store_->keep(std::move(*made->second));
    record.settle();
    if (!made.ok()) return adapter_err(made.error());
    return std::move(made->first);
  });
  auto out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Result<core::worktree::MergeOutcome>> Worktrees::merge_worktree(std::string workspace_path,
                                                                              std::string branch,
                                                                              std::string base_ref) {
  auto gate = co_await gate_.read();
  auto self = shared_from_this();
  auto op = rt::spawn_blocking([self, workspace_path, branch, base_ref]() -> Result<core::worktree::MergeOutcome> {
    auto repo = self->require_known_path("workspace_path", workspace_path, false);
    if (!repo.ok()) return std::move(repo).error();
    return self->worktree_merge(*repo, branch, base_ref);
  });
  auto out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Result<void>> Worktrees::remove_worktree(std::string workspace_path, std::string path, bool force) {
  auto gate = co_await gate_.write();
  auto self = shared_from_this();
  auto op = rt::spawn_blocking(
      [self, workspace_path, path, force] { return self->worktree_remove(workspace_path, path, force); });
  auto out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::engine
