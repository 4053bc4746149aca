#include "core/worktree/repo_locks.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "core/worktree/git.hpp"
#include "support/text.hpp"

namespace qz::core::worktree {

namespace detail {

// `guard` is held only to look an entry up, count its users and drop it; a repository's own mutex is taken
// after `guard` is released, so waiting for one repository never holds up another.
struct RepoLockTable {
  struct Entry {
    std::mutex m;
    std::size_t users = 0;  // holding or waiting
  };
  std::mutex guard;
  std::map<std::string, std::unique_ptr<Entry>> entries;
};

}  // namespace detail

RepositoryLock::RepositoryLock(std::shared_ptr<detail::RepoLockTable> table, std::string key)
    : table_(std::move(table)), key_(std::move(key)) {}

RepositoryLock::RepositoryLock(RepositoryLock&& other) noexcept
    : table_(std::move(other.table_)), key_(std::move(other.key_)) {}

RepositoryLock::~RepositoryLock() {
  if (!table_) return;
  std::lock_guard g(table_->guard);
  auto it = table_->entries.find(key_);
  it->second->m.unlock();
  if (--it->second->users == 0) table_->entries.erase(it);
}

RepositoryLocks::RepositoryLocks() : table_(std::make_shared<detail::RepoLockTable>()) {}

RepositoryLock RepositoryLocks::lock(const std::filesystem::path& repo) {
  auto common = run(git_cmd(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  std::string key = common.ok() ? std::string(text::trim(*common)) : repo.native();
  detail::RepoLockTable::Entry* entry = nullptr;
  {
    std::lock_guard g(table_->guard);
    auto& slot = table_->entries[key];
    if (!slot) slot = std::make_unique<detail::RepoLockTable::Entry>();
    ++slot->users;  // the entry stays while this user holds or waits
    entry = slot.get();
  }
  entry->m.lock();
  return RepositoryLock(table_, std::move(key));
}

std::size_t RepositoryLocks::size() const {
  std::lock_guard g(table_->guard);
  return table_->entries.size();
}

}  // namespace qz::core::worktree
