// The operations on the worktrees of registered projects: known-path checks, listing, diffing,
// the remembered choice, merging and removing, and the folder of a chat's terminal. All block while git
// runs; nothing is cached, so worktrees made or removed outside the daemon are seen at once.

#include <filesystem>

#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using core::worktree::path_within;
using core::worktree::same_path;
using core::worktree::WorktreeInfo;

namespace {

std::string quoted(std::string_view label, std::string_view path) {
  return std::string(label) + " `" + std::string(path) + "`";
}

}  // namespace

// Accepts a path only when its normalized form lies within one of the allowed roots, and returns
// that form, which callers should use in place of the text they were given. With `/src/app`
// registered, `/src/app/lib` is accepted and `/src/other` is refused.
Result<fs::path> Worktrees::require_known_path(std::string_view label, std::string_view path, bool allow_store_root) {
  // A text holding a NUL byte names a shorter path to the system, which the checks below would approve.
  if (sys::has_nul(path)) return invalid_params(quoted(label, path) + " is not a valid path");
  const fs::path candidate = core::checkout::normalize(expand_tilde(path));
  std::vector<std::string> registered;
  {
    for (auto& path : workspaces_->paths()) registered.push_back(std::move(path));
  }
  std::vector<fs::path> roots;
  for (const auto& r : registered) {
    std::error_code ec;
    fs::path root = fs::canonical(expand_tilde(r), ec);
    // A registered folder that no longer resolves gives no root, so nothing is accepted on its
    // account.
    if (!ec) roots.push_back(std::move(root));
  }
  if (allow_store_root) {
    std::error_code ec;
    fs::path root = fs::canonical(root_, ec);
    // The store's root stays allowed under its configured spelling when it cannot be resolved, for
    // example before it exists.
    roots.push_back(ec ? root_ : root);
  }
  for (const auto& root : roots)
    if (path_within(candidate, root)) return candidate;
  return invalid_params(quoted(label, path) + (allow_store_root
                                                   ? " is not inside a registered workspace or a gateway worktree"
                                                   : " is not inside a registered workspace"));
}

namespace {

// The worktrees of the project at `repo`, the known folder `workspace_path` names.
Result<std::vector<WorktreeInfo>> list_at(::qz::worktrees::WorktreeStore& store, const fs::path& repo,
                                          std::string_view workspace_path) {
  std::error_code ec;
  // Being inside a registered folder does not prove that the path exists or is a directory, so
  // that is checked before git is run there.
  if (!fs::is_directory(repo, ec))
    return invalid_params(quoted("workspace_path", workspace_path) + " is not a directory");
  auto listed = store.list(repo, ::qz::worktrees::workspace_id(workspace_path));
  if (!listed.ok()) return adapter_err(listed.error());
  return listed;
}

}  // namespace

Result<std::vector<WorktreeInfo>> Worktrees::worktree_list(std::string_view workspace_path) {
  QZ_TRY(auto repo, require_known_path("workspace_path", workspace_path, false));
  return list_at(*store_, repo, workspace_path);
}

Result<std::vector<core::worktree::FileDiff>> Worktrees::worktree_diff(std::string_view worktree_path,
                                                                       std::string_view base_ref) {
  // The store's root is allowed here because the daemon's own worktrees lie outside the project
  // folders.
  auto known = require_known_path("worktree_path", worktree_path, true);
  fs::path path;
  if (known.ok()) {
    path = *known;
  } else {
    // A worktree that a project lists may live anywhere, e.g. one made by hand beside the repository.
    const fs::path candidate = core::checkout::normalize(expand_tilde(worktree_path));
    std::vector<std::string> projects;
    {
      for (auto& path : workspaces_->paths()) projects.push_back(std::move(path));
    }
    bool found = false;
    for (const auto& project : projects) {
      auto listed = worktree_list(project);
      // A project that cannot be listed, such as one that is not a git repository, is passed over
      // so that it does not stop the search in the others.
      if (!listed.ok()) continue;
      for (const auto& w : *listed) found = found || same_path(core::checkout::normalize(w.path), candidate);
      if (found) break;
    }
    // The caller gets the first refusal, about the path it asked for, and not an error from some
    // project's listing.
    if (!found) return known.error();
    path = candidate;
  }
  auto diff = store_->manager().diff_vs_base(path, base_ref);
  if (!diff.ok()) return adapter_err(diff.error());
  return diff;
}

// Answers two separate questions: whether the folder lies in a git checkout, and whether its
// stored choice is a worktree. A folder that does not resolve is used as its expanded text.
WorktreeChoice Worktrees::worktree_choice(std::string_view workspace_path) {
  const std::string expanded = expand_tilde(workspace_path);
  std::error_code ec;
  fs::path folder = fs::canonical(expanded, ec);
  if (ec) folder = expanded;
  WorktreeChoice out;
  // Climbs towards the root until a `.git` entry is found: for `/src/app/lib` with
  // `/src/app/.git`, the second step sets `git`. Any kind of entry counts, because a linked
  // worktree has a `.git` file where a primary checkout has a directory.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code e;
    if (fs::exists(at / ".git", e)) {
      out.git = true;
      break;
    }
    // The parent of the root directory is the root itself, so without this check the loop would
    // never end there.
    if (at.parent_path() == at) break;
  }
  auto stored = db_->workspace_worktree_choice(::qz::worktrees::workspace_id(text::lossy_utf8(folder.native())));
  // A database error, no stored choice and any other stored word all read as false.
  out.worktree = stored.ok() && *stored && **stored == "worktree";
  return out;
}

Result<core::worktree::MergeOutcome> Worktrees::worktree_merge(const fs::path& repo, std::string_view branch,
                                                               std::string_view base_ref) {
  auto merged = store_->manager().merge_to_base(repo, branch, base_ref);
  if (!merged.ok()) return adapter_err(merged.error());
  // The merged worktree's row follows what git now says; the merge stands whether or not the row is written.
  if (auto listed = store_->manager().list_scoped(repo, false); listed.ok()) {
    for (const auto& w : *listed) {
      if (w.branch != branch) continue;
      const auto workspace = ::qz::worktrees::workspace_id(text::lossy_utf8(repo.native()));
      if (auto r = db_->upsert_worktree(workspace, ::qz::worktrees::WorktreeStore::row_of(w)); !r.ok()) {
        auto error = r.error().to_string();
        log::warn(targets::kWorktrees, "recording the merged worktree failed",
                  {log::kv("workspace", workspace), log::kv("branch", w.branch), log::kv("error", error)});
      }
      // Only the first worktree on the branch is recorded. If none has it checked out, no row is
      // written.
      break;
    }
  }
  return merged;
}

// Starts from all worktrees git lists for the project and takes away those in use and the one the
// project folder lies in. The known-path check comes first, so an unregistered folder is refused
// even when it is not a git checkout; a registered one without git gets an empty list, not an
// error.
Result<std::vector<WorktreeInfo>> Worktrees::worktree_unattached(std::string_view workspace_path) {
  QZ_TRY(auto project, require_known_path("workspace_path", workspace_path, false));
  if (!worktree_choice(workspace_path).git) return std::vector<WorktreeInfo>{};
  QZ_TRY(auto listed, list_at(*store_, project, workspace_path));
  QZ_TRY(auto used, session_worktrees(listed, std::nullopt, AttributionScope::VisibleOrBusy));
  std::vector<WorktreeInfo> out;
  for (auto& w : listed) {
    // A project folder that is itself a linked worktree is the user's checkout, as a primary one would be.
    if (path_within(project, core::checkout::normalize(w.path))) continue;
    if (!used.contains(w.path.string())) out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<WorktreeInfo>> Worktrees::worktree_hidden(std::string_view workspace_path) {
  if (!worktree_choice(workspace_path).git) {
    // This branch does not go through `worktree_list`, which makes the known-path check otherwise,
    // so the check is made here.
    auto known = require_known_path("workspace_path", workspace_path, false);
    if (!known.ok()) return known.error();
    return std::vector<WorktreeInfo>{};
  }
  auto listed = worktree_list(workspace_path);
  if (!listed.ok()) return listed.error();
  // Being in this set means that some put-away chat uses the worktree; it does not rule out that a
  // visible chat uses it too.
  auto used = session_worktrees(*listed, std::nullopt, AttributionScope::Hidden);
  if (!used.ok()) return used.error();
  std::vector<WorktreeInfo> out;
  for (auto& w : *listed)
    if (used->contains(w.path.string())) out.push_back(std::move(w));
  return out;
}

// Removes only what `worktree_unattached` would offer, in this order: find the target there,
// refuse uncommitted changes, tear down, check for users again, then remove. `remove_worktree`
// calls this holding the gate exclusively.
Result<void> Worktrees::worktree_remove(std::string_view workspace_path, std::string_view path, bool force) {
  QZ_TRY(auto repo, require_known_path("workspace_path", workspace_path, false));
  const fs::path target = core::checkout::normalize(expand_tilde(path));
  QZ_TRY(auto removable, worktree_unattached(workspace_path));
  const WorktreeInfo* found = nullptr;
  for (const auto& w : removable)
    if (same_path(core::checkout::normalize(w.path), target)) {
      // Points into `removable`, which must stay alive and unchanged until the removal below.
      found = &w;
      break;
    }
  if (found == nullptr)
    return invalid_params(
        "worktree is used by a visible or running conversation, is the primary checkout, or no longer belongs to this "
        "project");
  // `force` lifts only this check and is passed on to the store; a worktree in use is refused
  // either way.
  if (!force && found->status == core::worktree::WorktreeStatus::dirty)
    return invalid_params("worktree has uncommitted changes; skipped");

  // A teardown that leaves a note is logged and the removal goes on.
  if (auto note = store_->teardown(repo, target, !pty::DISABLED.load()))
    log::warn(targets::kWorktrees, *note, {log::kv("path", target.string())});
  // Teardown can take a while, and a chat may have started using the worktree meanwhile, so the
  // users are worked out afresh. The same list is passed in, so the set's text matches
  // `found->path`.
  QZ_TRY(auto used, session_worktrees(removable, std::nullopt, AttributionScope::VisibleOrBusy));
  if (used.contains(found->path.string()))
    return invalid_params("worktree became attached to an open conversation; skipped");
  // The listed folder, not the caller's spelling of it: the store's row is keyed by it.
  if (auto r = store_->remove(repo, found->path, force); !r.ok()) return adapter_err(r.error());
  return ok();
}

// The variant's side is the outcome: a path is the folder to open, a string is the refusal to
// show.
std::variant<fs::path, std::string> Worktrees::chat_shell_dir(std::string_view session_id) {
  SessionPtr session = table_->find(session_id);
  if (!session) return "unknown chat " + std::string(session_id);
  const protocol::session::SessionMeta meta = session->meta_copy();
  // The explicit string is needed because a bare literal converts to a path just as readily, which
  // leaves the variant no single choice.
  if (workspaces_->put_away(meta)) return std::string("this chat is archived; restore it to open its terminal");
  auto checkout = session_checkout(meta);
  if (!checkout.ok()) return EngineError::from(checkout.error()).message;
  // Wrapped as a path on purpose: a plain string here would be taken as a refusal message.
  return fs::path(checkout->cwd);
}

}  // namespace qz::engine
