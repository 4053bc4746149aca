#pragma once
// The per-repository locks of one worktree manager: held, in this process, around what checks out or moves
// a repository's branches. A merge checks that no checkout has its base out before it moves the base, and a
// worktree made meanwhile on the base would be left behind its own branch. Keyed by the repository's git
// folder, which any folder of the repository (or of a worktree of it) shares. A repository's entry lives only
// while someone holds or waits for its lock.
//
// Blocking: lock() runs git and waits for the lock; call it where blocking is allowed. A lock is released on
// the thread that took it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace qz::core::worktree {

namespace detail {
struct RepoLockTable;
}

// One repository's lock, held until destroyed.
class RepositoryLock {
 public:
  RepositoryLock(RepositoryLock&& other) noexcept;
  RepositoryLock& operator=(RepositoryLock&&) = delete;
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;
  ~RepositoryLock();

 private:
  friend class RepositoryLocks;
  RepositoryLock(std::shared_ptr<detail::RepoLockTable> table, std::string key);
  std::shared_ptr<detail::RepoLockTable> table_;  // null once moved from
  std::string key_;
};

class RepositoryLocks {
 public:
  RepositoryLocks();
  RepositoryLocks(const RepositoryLocks&) = delete;
  RepositoryLocks& operator=(const RepositoryLocks&) = delete;

  // Waits for the lock of the repository `repo` belongs to.
  RepositoryLock lock(const std::filesystem::path& repo);
  // Repositories whose lock is held or waited for now.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::RepoLockTable> table_;
};

}  // namespace qz::core::worktree
