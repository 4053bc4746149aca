// Teardown of a chat's own worktrees (its branch worktree and the ones its commands made) when it is
// archived, deleted or put away, and the guard over a worktree made for a chat still being created.
//
// A path the harness reported as created is only a claim: nothing is torn down unless git lists it as a
// linked worktree of its repository, both when the candidates are found and again right before removal.

#include "daemon/engine/worktrees/teardown.hpp"

#include <algorithm>

#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using core::worktree::WorktreeInfo;
using core::worktree::WorktreeStatus;
using protocol::session::SessionMeta;

namespace {

// Repeated separators, a trailing separator and "." components make no difference.
fs::path clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

bool same_path_lexically(const fs::path& a, const fs::path& b) { return clean(a) == clean(b); }

// `inner` equals `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  return core::worktree::path_within(clean(inner), clean(outer));
}

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

// The first listed worktree at `path`: the same spelling, or the same folder once links are resolved.
const WorktreeInfo* listed_at(const std::vector<WorktreeInfo>& listed, const fs::path& path) {
  const fs::path canonical = core::checkout::normalize(path);
  for (const auto& w : listed)
    if (same_path_lexically(w.path, path) || same_path_lexically(w.path, canonical)) return &w;
  return nullptr;
}

}  // namespace

void Worktrees::teardown_owned_worktrees(const SessionMeta& meta, const std::optional<checkouts::SessionWork>& work,
                                         bool put_away_release) {
  qz::worktrees::WorktreeStore& store = *store_;
  core::worktree::WorktreeManager manager = store.manager();
  const fs::path workspace = expand_tilde(meta.workspace_path);
  std::vector<WorktreeInfo> candidates;

  // The worktree made for the chat's own branch, only one that the manager itself made.
  if (meta.branch) {
    if (auto own = manager.list_scoped(workspace, false); own.ok()) {
      for (auto& w : *own) {
        if (w.branch != *meta.branch) continue;
        candidates.push_back(std::move(w));
        break;
      }
    }
  }

  // The worktrees the chat's commands created, as git lists them.
  if (work) {
    for (const auto& created : work->created_worktrees) {
      const fs::path p(created);
      if (!p.is_absolute()) continue;
      std::error_code ec;
      fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
      if (folder.empty()) folder = workspace;
      // Listed from the repository's main folder, so its setup file (and teardown command) is the one found.
      if (auto repo = core::checkout::list_repo(folder); repo.ok()) folder = repo->primary;
      const std::string ws = qz::worktrees::workspace_id(lossy(folder));
      auto listed = store.list(folder, ws);
      if (!listed.ok()) listed = store.list(workspace, ws);
      if (!listed.ok()) continue;
      const WorktreeInfo* found = listed_at(*listed, p);
      if (found == nullptr) continue;
      const bool dup = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const WorktreeInfo& c) { return same_path_lexically(c.path, found->path); });
      if (!dup) candidates.push_back(*found);
    }
  }

  // Another chat working in a worktree keeps it; so does a check that cannot tell.
  std::erase_if(candidates, [&](const WorktreeInfo& w) {
    auto users = session_worktrees({w}, meta.id,
                                   put_away_release ? AttributionScope::VisibleOrBusy : AttributionScope::Unarchived);
    return !users.ok() || !users->empty();
  });

  // Inner worktrees first, so an outer one can go once its nested ones went.
  auto depth = [](const WorktreeInfo& w) {
    const fs::path c = clean(w.path);
    return std::distance(c.begin(), c.end());
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const WorktreeInfo& a, const WorktreeInfo& b) { return depth(a) > depth(b); });

  for (const auto& candidate : candidates) {
    const std::string path = lossy(candidate.path);
    auto listed = store.list(candidate.repo_root, qz::worktrees::workspace_id(lossy(candidate.repo_root)));
    if (!listed.ok()) continue;
    // Still a linked worktree of its repository, as git lists it now; its status is read afresh too.
    const WorktreeInfo* now = listed_at(*listed, candidate.path);
    if (now == nullptr) continue;
    const bool nests = std::any_of(listed->begin(), listed->end(), [&](const WorktreeInfo& w) {
      return !same_path_lexically(w.path, now->path) && within(w.path, now->path);
    });
    if (nests) continue;

    // The repository's teardown command runs (or is refused) before the uncommitted changes are looked
    // at, so it runs for a worktree that then stays too: what it stops (servers on the worktree's ports)
    // must not outlive the chat that started them.
    if (auto note = store.teardown(now->repo_root, now->path, !pty::DISABLED.load()))
      log::warn(targets::kWorktrees, *note, {log::kv("session", meta.id), log::kv("path", path)});

    bool force = false;
    if (now->status == WorktreeStatus::dirty) {
      if (!put_away_release) {
        log::info(targets::kWorktrees, "worktree kept: uncommitted changes",
                  {log::kv("session", meta.id), log::kv("path", path)});
        continue;
      }
      auto saved = manager.save_uncommitted(now->path);
      if (!saved.ok()) {
        log::warn(targets::kWorktrees, "worktree kept: " + saved.error().to_string(),
                  {log::kv("session", meta.id), log::kv("path", path)});
        continue;
      }
      log::info(targets::kWorktrees, "uncommitted changes saved",
                {log::kv("session", meta.id), log::kv("path", path), log::kv("branch", *saved)});
      force = true;
    }

    if (auto removed = store.remove(now->repo_root, now->path, force); !removed.ok())
      log::warn(targets::kWorktrees, "worktree removal failed: " + removed.error().to_string(),
                {log::kv("session", meta.id), log::kv("path", path)});
  }
}

CreatedWorktree::CreatedWorktree(qz::worktrees::FreshWorktree fresh, std::optional<std::string> session_id,
                                 std::shared_ptr<Worktrees> worktrees)
    : fresh_(std::move(fresh)), session_id_(std::move(session_id)), owner_(std::move(worktrees)) {}

CreatedWorktree::CreatedWorktree(CreatedWorktree&& other) noexcept
    : fresh_(std::move(other.fresh_)), session_id_(std::move(other.session_id_)), owner_(std::move(other.owner_)) {
  other.fresh_.reset();
}

void CreatedWorktree::keep() && {
  if (!fresh_) return;
  owner_->store()->keep(std::move(*fresh_));
  fresh_.reset();
}

std::optional<std::function<void()>> CreatedWorktree::take_undo() {
  if (!fresh_ || !owner_) return std::nullopt;
  auto undo = [owner = owner_, fresh = std::make_shared<qz::worktrees::FreshWorktree>(std::move(*fresh_)),
               except = session_id_] {
    qz::worktrees::SessionUses uses = [&owner](const std::vector<WorktreeInfo>& worktrees,
                                               const std::optional<std::string>& left_out) {
      return owner->session_worktrees(worktrees, left_out, AttributionScope::Unarchived);
    };
    owner->store()->discard(std::move(*fresh), uses, except);
  };
  fresh_.reset();
  return undo;
}

rt::awaitable<void> CreatedWorktree::undo() && {
  auto undo = take_undo();
  if (!undo) co_return;
  auto undoing = rt::spawn_blocking(std::move(*undo));
  co_await std::move(undoing);
}

CreatedWorktree::~CreatedWorktree() {
  auto undo = take_undo();
  if (!undo) return;
  if (rt::Runtime::on_worker_thread()) rt::post_blocking(owner_->executor(), std::move(*undo));
  else (*undo)();
}

}  // namespace qz::engine
