/*
 * Finds or makes the worktree of a branch through the git manager and mirrors worktrees into
 * database rows; a failed row write is logged and the call goes on. create_or_reuse enters a new
 * worktree in fresh_ as not reused and hands back a FreshWorktree, which ends in keep (entry
 * dropped) or in discard (entry checked, then port block, worktree, row and branch undone). A
 * reuse in between flips the entry, and discard then leaves the worktree alone. Setup statuses
 * take a separate path: add_setup stores a sender per chat, give_status publishes through it and
 * wait_setup subscribes to it.
 */
#include "daemon/engine/worktrees/store.hpp"

#include "core/worktree/checkout.hpp"
#include "daemon/engine/worktrees/block_key.hpp"
#include "protocol/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::worktrees {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qz::worktrees";

// One key per folder however it is spelled: a//b/ and a/b are the same worktree.
fs::path fresh_key(const fs::path& p) {
  fs::path n = core::checkout::normalize(p).lexically_normal();
  // After lexically_normal a trailing separator survives as an empty filename, so "a/b/" is cut to
  // "a/b". The root "/" has no relative path and stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

// The database's port blocks, as teardown needs them.
class DbPortBlocks : public core::worktree_setup::PortBlocks {
 public:
  DbPortBlocks(core::db::WorkspaceStore& db, std::function<void(const fs::path&)> release)
      : db_(db), release_(std::move(release)) {}
  // Scans the stored blocks for the worktree's key. A failed read gives none, just like a worktree
  // without a block, so the caller cannot tell the two apart.
  std::optional<std::uint16_t> base_for(const fs::path& worktree) override {
    const std::string key = block_key(worktree);
    auto blocks = db_.port_blocks();
    if (!blocks.ok()) return std::nullopt;
    for (const auto& b : *blocks)
      if (b.path == key) return b.base;
    return std::nullopt;
  }
  void release(const fs::path& worktree) override { release_(worktree); }

 private:
  core::db::WorkspaceStore& db_;
  std::function<void(const fs::path&)> release_;
};

}  // namespace

std::string_view status_word(core::worktree::WorktreeStatus s) {
  switch (s) {
    case core::worktree::WorktreeStatus::active: return "active";
    case core::worktree::WorktreeStatus::dirty: return "dirty";
    case core::worktree::WorktreeStatus::missing: return "missing";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "missing";
}

std::string workspace_id(std::string_view workspace_path) {
  return protocol::ids::workspace_key("local", workspace_path);
}

// The database must not be null: it is dereferenced without a check.
WorktreeStore::WorktreeStore(fs::path root, std::shared_ptr<core::db::WorkspaceStore> db)
    : manager_(std::move(root)), db_(std::move(db)) {}

core::db::WorktreeFields WorktreeStore::row_of(const WorktreeInfo& info) {
  return {info.id, info.branch, info.path, info.base_ref, std::string(status_word(info.status))};
}

void WorktreeStore::upsert_row(std::string_view ws, const WorktreeInfo& info) {
  auto r = db_->upsert_worktree(ws, row_of(info));
  if (!r.ok()) {
    const std::string error = r.error().to_string();
    log::warn(kTarget, "worktree row upsert failed (non-fatal)", {log::kv("id", info.id), log::kv("error", error)});
  }
}

void WorktreeStore::release_block(const fs::path& worktree) {
  const std::string key = block_key(worktree);
  auto r = db_->delete_port_block(key);
  if (!r.ok()) {
    const std::string error = r.error().to_string();
    // The path as the caller named it: the key may be another spelling of it.
    const std::string path = text::lossy_utf8(worktree.native());
    log::warn(kTarget, "port block release failed (non-fatal)", {log::kv("path", path), log::kv("error", error)});
  }
}

Result<std::pair<WorktreeInfo, std::optional<FreshWorktree>>> WorktreeStore::create_or_reuse(
    const fs::path& repo, std::string_view ws, std::string_view branch, const std::optional<std::string>& base) {
  // Held from the listing to the fresh_ entry. Without it two requests for one branch could both
  // find nothing listed and both try to create it.
  std::lock_guard lock(fresh_mutex_);
  QZ_TRY(auto listed, manager_.list_scoped(repo, false));
  for (auto& info : listed) {
    if (info.branch != branch) continue;
    // Tells a discard still to come that somebody else now relies on this worktree. A worktree
    // with no entry was confirmed or not made in this run, and needs no mark.
    if (auto it = fresh_.find(fresh_key(info.path)); it != fresh_.end()) it->second = true;
    upsert_row(ws, info);
    return std::pair<WorktreeInfo, std::optional<FreshWorktree>>{std::move(info), std::nullopt};
  }
  QZ_TRY(auto tracked, manager_.create_tracked(repo, branch, base));
  upsert_row(ws, tracked.info);
  // Entered before the lock is released, so the next request for the branch finds the entry and
  // can mark it.
  fresh_[fresh_key(tracked.info.path)] = false;
  // Copied first because tracked.info is moved into the FreshWorktree, while the caller gets the
  // info in both halves of the pair.
  WorktreeInfo copy = tracked.info;
  return std::pair<WorktreeInfo, std::optional<FreshWorktree>>{
      std::move(copy), FreshWorktree(std::move(tracked.info), std::move(tracked.created_branch_head))};
}

void WorktreeStore::keep(FreshWorktree fresh) {
  std::lock_guard lock(fresh_mutex_);
  fresh_.erase(fresh_key(fresh.info.path));
}

// Only adds or refreshes rows; remove is what deletes one.
Result<std::vector<WorktreeInfo>> WorktreeStore::list(const fs::path& repo, std::string_view ws) {
  QZ_TRY(auto listed, manager_.list_scoped(repo, true));
  for (const auto& info : listed) upsert_row(ws, info);
  return listed;
}

Result<void> WorktreeStore::remove(const fs::path& repo, const fs::path& worktree, bool force) {
  // Git goes first: when it refuses, the error returns here and the row stays with the worktree it
  // describes.
  QZ_TRY_VOID(manager_.remove(repo, worktree, force));
  // The row is looked up by the path's text as given, without normalising here, so pass the path
  // as the listing spells it.
  const std::string path = lossy(worktree);
  auto r = db_->delete_worktree(path);
  if (!r.ok()) {
    const std::string error = r.error().to_string();
    log::warn(kTarget, "worktree row delete failed (non-fatal)", {log::kv("path", path), log::kv("error", error)});
  }
  return {};
}

void WorktreeStore::discard(FreshWorktree fresh, const SessionUses& uses, const std::optional<std::string>& except) {
  const std::string path = lossy(fresh.info.path);
  // Held to the end, across the call to uses as well. That callback must not call create_or_reuse,
  // keep or discard, since this mutex is not recursive.
  std::lock_guard lock(fresh_mutex_);
  auto kept = [&] {
    log::info(kTarget, "worktree of a failed create kept: another chat uses it", {log::kv("path", path)});
  };
  auto it = fresh_.find(fresh_key(fresh.info.path));
  // Example: chat A creates the worktree (entry false), chat B reuses it (entry true), then A
  // fails. A's discard finds true, drops the entry and leaves the worktree to B. A missing entry
  // counts as confirmed and is kept too.
  if (it == fresh_.end() || it->second) {
    if (it != fresh_.end()) fresh_.erase(it);
    return kept();
  }
  fresh_.erase(it);
  // When it cannot be told whether another chat works there, the worktree stays.
  auto users = uses ? uses({fresh.info}, except) : Result<std::set<std::string>>(Error("no chat table"));
  if (!users.ok() || !users->empty()) return kept();

  release_block(fresh.info.path);
  // Forced, because the files in it belong to a creation that is being undone. remove does not
  // take fresh_mutex_, so calling it under the lock is fine.
  if (auto r = remove(fresh.info.repo_root, fresh.info.path, true); !r.ok()) {
    log::warn(kTarget, "removing the worktree of a failed create: " + r.error().to_string(), {log::kv("path", path)});
    return;
  }
  // Only a branch this creation made is deleted; one that existed before has no head recorded
  // here. It comes after the worktree's removal because git refuses to delete a branch that is
  // checked out.
  if (fresh.created_branch_head) {
    auto r = manager_.delete_branch_at(fresh.info.repo_root, fresh.info.branch, *fresh.created_branch_head);
    if (!r.ok())
      log::warn(kTarget, "branch of a failed create kept: " + r.error().to_string(),
                {log::kv("branch", fresh.info.branch)});
  }
  log::info(kTarget, "worktree of a failed create removed",
            {log::kv("path", path), log::kv("branch", fresh.info.branch)});
}

std::optional<std::string> WorktreeStore::teardown(const fs::path& repo, const fs::path& worktree, bool allow_shell,
                                                   core::worktree_setup::TeardownTiming timing) {
  DbPortBlocks ports(*db_, [this](const fs::path& wt) { release_block(wt); });
  return core::worktree_setup::teardown(repo, worktree, allow_shell, ports, timing);
}

void WorktreeStore::add_setup(const std::string& session_id, SetupSender sender) {
  std::lock_guard lock(setups_mutex_);
  // A second registration for the same chat replaces the first sender.
  setups_.insert_or_assign(session_id, std::move(sender));
}

void WorktreeStore::give_status(const std::string& session_id, const SetupStatus& status) {
  SetupSender dropped;  // closed after the lock is released
  std::lock_guard lock(setups_mutex_);
  auto it = setups_.find(session_id);
  if (it == setups_.end()) return;
  // Sent before the entry is erased, so receivers already subscribed are given the status before
  // the channel closes. Any status other than done or skipped leaves the entry, and a later
  // wait_setup can still read it.
  it->second.send(status);
  if (status.kind == SetupStatus::Kind::done || status.kind == SetupStatus::Kind::skipped) {
    dropped = std::move(it->second);
    setups_.erase(it);
  }
}

std::size_t WorktreeStore::setup_waiters(const std::string& session_id) {
  std::lock_guard lock(setups_mutex_);
  auto it = setups_.find(session_id);
  return it == setups_.end() ? 0 : it->second.receiver_count();
}

void WorktreeStore::forget_setup(const std::string& session_id) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the sender closes after it.
  SetupSender dropped;
  std::lock_guard lock(setups_mutex_);
  if (auto it = setups_.find(session_id); it != setups_.end()) {
    dropped = std::move(it->second);
    setups_.erase(it);
  }
}

// Takes the id by value, since the coroutine may outlive the caller's string.
rt::awaitable<std::optional<SetupStatus>> WorktreeStore::wait_setup(std::string session_id) {
  std::optional<rt::WatchReceiver<SetupStatus>> rx;
  {
    // The scope ends before the first co_await: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(setups_mutex_);
    auto it = setups_.find(session_id);
    if (it == setups_.end()) co_return std::nullopt;
    rx = it->second.subscribe();
  }
  for (;;) {
    // Reads before waiting, so a final status given before the subscription returns at once
    // instead of waiting for a change that may not come.
    SetupStatus now = rx->get();
    if (now.is_final()) co_return now;
    bool more = co_await rx->changed();
    if (!more) co_return std::nullopt;
  }
}

}  // namespace qz::worktrees
