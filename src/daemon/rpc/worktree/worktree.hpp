#pragma once
// The worktree methods of clients: list, hidden, unattached, diff, merge, create, remove and choice over
// the worktrees of a registered project. Git runs on the blocking pool, one job per request.

#include <memory>
#include <vector>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/review.hpp"

namespace qz::core::worktree {
struct FileDiff;
struct WorktreeInfo;
}  // namespace qz::core::worktree
namespace qz::checkouts {
struct SessionCheckout;
}

namespace qz::rpc::worktree {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The file entries of a diff as clients get them ({path, status, unified} each); `review.diff` answers
// the same entries.
json::Value diff_files_json(const std::vector<core::worktree::FileDiff>& files);
// {id, repo_root, branch, path, base_ref, status}; paths as text with invalid UTF-8 replaced.
json::Value worktree_info_json(const core::worktree::WorktreeInfo& info);
// One object per row, keys checkout, repo_root, is_worktree, branch, head, base_ref, ahead, behind, dirty,
// landed, file_count, last_touched_ms; paths as text with invalid UTF-8 replaced.
json::Value checkouts_json(const std::vector<checkouts::SessionCheckout>& rows);

rt::awaitable<Outcome> list(EnginePtr e, pp::WorktreeListParams p);
rt::awaitable<Outcome> hidden(EnginePtr e, pp::WorktreeListParams p);
rt::awaitable<Outcome> unattached(EnginePtr e, pp::WorktreeListParams p);
rt::awaitable<Outcome> diff(EnginePtr e, pp::WorktreeDiffParams p);
rt::awaitable<Outcome> choice(EnginePtr e, pp::WorktreeChoiceParams p);
// Merge and create share the worktree gate with chat creation: no removal runs while a worktree is made,
// reused or merged.
rt::awaitable<Outcome> merge(EnginePtr e, pp::WorktreeMergeParams p);
rt::awaitable<Outcome> create(EnginePtr e, pp::WorktreeCreateParams p);
// Exclusive: no chat is created or forked into the worktree between the checks and the removal.
rt::awaitable<Outcome> remove(EnginePtr e, pp::WorktreeRemoveParams p);

}  // namespace qz::rpc::worktree
