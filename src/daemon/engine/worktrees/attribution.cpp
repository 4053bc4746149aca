// Which chats work in which worktrees. A chat does not record the worktrees it uses; its folder, branch,
// running harness and work record are the clues. Locks are taken one at a time, only to copy; git and the
// database run with none held.

#include <filesystem>

#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using core::checkout::Checkout;
using core::worktree::path_within;
using core::worktree::same_path;
using core::worktree::WorktreeInfo;

namespace {

// The folders a chat's work record names, in the order they are tried.
std::vector<fs::path> work_paths(const checkouts::SessionWork& work) {
  std::vector<fs::path> out;
  if (!work.workspace.empty()) out.emplace_back(work.workspace);
  for (const auto& [path, at] : work.files) out.emplace_back(path);
  for (const auto& f : work.ran_in) out.emplace_back(f);
  for (const auto& w : work.created_worktrees) out.emplace_back(w);
  return out;
}

}  // namespace

// Marks a worktree as used once some chat that passes the scope filter shows a clue for it. The
// worktrees must belong to one repository, since the first one's root stands for all. The set
// holds each worktree's own path text, so callers look up `w.path.string()` and not a normalized
// form. An empty list is answered before git or the database is asked.
Result<std::set<std::string>> Worktrees::session_worktrees(const std::vector<WorktreeInfo>& worktrees,
                                                           const std::optional<std::string>& except,
                                                           AttributionScope scope) {
  std::set<std::string> used;
  if (worktrees.empty()) return used;

  auto repo = core::checkout::list_repo(worktrees.front().repo_root);
  if (!repo.ok()) return adapter_err(repo.error());
  std::vector<Checkout> checkouts = std::move(repo->checkouts);
  // Worktrees that the repository listing did not name are added by hand, otherwise work done
  // inside them could not be matched to a checkout below.
  for (const auto& w : worktrees) {
    bool known = false;
    for (const auto& c : checkouts) known = known || same_path(c.path, core::checkout::normalize(w.path));
    if (!known) checkouts.push_back(Checkout{w.path, w.branch, false});
  }

  std::vector<fs::path> paths;  // each worktree's folder in canonical form, for comparisons
  for (const auto& w : worktrees) paths.push_back(core::checkout::normalize(w.path));

  auto index = workspaces_->index();
  auto rows = stored_chats_->list_sessions();
  if (!rows.ok()) return adapter_err(rows.error());

  for (const auto& row : *rows) {
    if (except && *except == row.id) continue;
    const bool hidden = put_away_in(row, index);
    SessionPtr loaded = table_->find(row.id);
    // Each `continue` here leaves the switch and skips the whole chat. Under VisibleOrBusy a
    // put-away chat still counts while it is loaded and not idle, so a running chat keeps its
    // worktree. Hidden does not look at the archived flag.
    switch (scope) {
      case AttributionScope::Hidden:
        if (!hidden) continue;
        break;
      case AttributionScope::VisibleOrBusy:
        if (row.archived) continue;
        if (hidden) {
          if (!loaded) continue;
          if (loaded->read_meta([](const auto& m) { return m.state; }) == protocol::ids::SessionState::idle) continue;
        }
        break;
      case AttributionScope::Unarchived:
        if (row.archived) continue;
        break;
    }

    const fs::path root = core::checkout::normalize(expand_tilde(row.workspace_path));
    std::optional<checkouts::SessionWork> work;
    std::optional<fs::path> cwd;
    // Only a loaded chat has a work record and a live folder; for the others the stored folder and
    // branch are the only clues.
    if (loaded) {
      work = loaded->work_copy();
      if (auto live = loaded->live_copy(); live && !live->cwd.empty()) cwd = core::checkout::normalize(live->cwd);
    }
    const Checkout* home = core::checkout::attribute(checkouts, root);
    std::vector<const Checkout*> worked_in;
    if (work)
      for (const auto& p : work_paths(*work))
        if (const Checkout* c = core::checkout::attribute(checkouts, p)) worked_in.push_back(c);

    for (std::size_t i = 0; i < worktrees.size(); ++i) {
      const WorktreeInfo& w = worktrees[i];
      // The folder clues hold for the chat's own folder and for its harness's current one. The
      // branch clue also needs `home`, so a branch of the same name in another repository does not
      // count: a chat on `fix` whose folder lies in no checkout listed here does not claim this
      // repository's `fix` worktree.
      bool works = path_within(root, paths[i]) || (cwd && path_within(*cwd, paths[i])) ||
                   (home && row.branch && *row.branch == w.branch);
      // Both spellings are compared because checkouts added by hand above keep the worktree's path
      // as it was given.
      for (const Checkout* c : worked_in) works = works || same_path(c->path, paths[i]) || same_path(c->path, w.path);
      // A chat that is not loaded and has no branch stored cannot say where it worked, so it marks
      // every worktree in the list, which keeps them from being taken for unused. Hidden leaves
      // this out, because there the set picks worktrees to report as belonging to put-away chats.
      if (!works && !loaded && scope != AttributionScope::Hidden && !row.branch && home) works = true;
      if (works) used.insert(w.path.string());
    }
  }
  return used;
}

Result<std::vector<checkouts::SessionCheckout>> Worktrees::session_checkouts(std::string_view session_id) {
  SessionPtr session = table_->find(session_id);
  if (!session) return not_found(std::string(session_id));
  checkouts::SessionWork work = session->work_copy();
  auto rows = checkouts::attribute_session(work);
  if (!rows.ok()) return adapter_err(rows.error());
  return rows;
}

::qz::worktrees::SessionUses Worktrees::worktree_users() {
  // The returned function may outlive the engine, so it holds only a weak pointer. Once the engine
  // is gone it answers an error, since an empty set would read as no worktree being in use.
  std::weak_ptr<Worktrees> weak = weak_from_this();
  return [weak](const std::vector<WorktreeInfo>& worktrees,
                const std::optional<std::string>& except) -> Result<std::set<std::string>> {
    auto self = weak.lock();
    if (!self) return Error("the engine is gone");
    return self->session_worktrees(worktrees, except, AttributionScope::Unarchived);
  };
}

}  // namespace qz::engine
