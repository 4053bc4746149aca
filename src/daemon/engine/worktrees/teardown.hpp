#pragma once
// The guard chat creation keeps over the worktree it has just obtained for the new chat: unless the chat
// was made and the worktree confirmed with keep(), dropping the guard undoes the worktree (the store's
// discard: only when it is still fresh and no other chat works in it).
//
// Blocking: the undo runs git. Dropped on a worker of the async runtime it is posted to the blocking pool;
// anywhere else it runs on the dropping thread.

#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "daemon/engine/worktrees/store.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

class Worktrees;

class CreatedWorktree {
 public:
  CreatedWorktree(qz::worktrees::FreshWorktree fresh, std::optional<std::string> session_id,
                  std::shared_ptr<Worktrees> worktrees);
  // The moved-from guard holds nothing and undoes nothing.
  CreatedWorktree(CreatedWorktree&& other) noexcept;
  CreatedWorktree& operator=(CreatedWorktree&&) = delete;
  CreatedWorktree(const CreatedWorktree&) = delete;
  CreatedWorktree& operator=(const CreatedWorktree&) = delete;
  ~CreatedWorktree();

  // The chat the worktree is made for, once its id is known: the undo does not count it as a user.
  void owned_by(std::string session_id) { session_id_ = std::move(session_id); }
  // Confirms the worktree; the guard then undoes nothing.
  void keep() &&;
  // Undoes the creation now, on the blocking pool; the guard then undoes nothing. Without this, dropping the
  // guard undoes it in the background.
  rt::awaitable<void> undo() &&;

 private:
  // The undo, taken out of the guard; none when there is nothing to undo.
  std::optional<std::function<void()>> take_undo();

  std::optional<qz::worktrees::FreshWorktree> fresh_;
  std::optional<std::string> session_id_;
  std::shared_ptr<Worktrees> owner_;
};

}  // namespace qz::engine
