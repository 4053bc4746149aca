/*
 * Creates, lists and cleans up a repository's worktrees by running git and keeping a small JSON
 * record for each one it creates. The folder name derived from the branch ties the steps together:
 * creation, planning and clean-up compute the same path from it, and listing finds the record
 * through the folder's last component. Creation validates its input first, then holds the
 * repository lock from adding the worktree to the last undo step. Clean-up removes things under
 * the same lock, while listing and branch deletion take none.
 */
#include "core/worktree/manager.hpp"

#include <chrono>

#include "core/worktree/git.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

// Different branches can share a name: "a/b" and "a-b" both give "a-b", and create_tracked refuses
// the second while the first one's folder exists. A multi-byte character gives a single '-', so
// "fix/é" becomes "fix--".
std::string dir_name_for(std::string_view branch) {
  std::string out;
  for (std::size_t i = 0; i < branch.size();) {
    unsigned char c = static_cast<unsigned char>(branch[i]);
    std::size_t len = c < 0x80 ? 1 : text::utf8_sequence_at(branch, i);
    // A length of zero would keep the loop from advancing, so such a byte is taken alone.
    if (len == 0) len = 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

// Repositories with the same last folder name share one folder under the root: "/a/app" and
// "/b/app" both use "app", so the same branch name in both leads to the same worktree path. "/"
// has no last component and is refused.
Result<std::string> WorktreeManager::repo_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return Error(ErrorKind::invalid_params, "repo path has no final component: " + path.native());
  return text::lossy_utf8(name.native());
}

namespace {

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string meta_text(const WorktreeMeta& m) {
  return "{\n  \"branch\": " + json::to_text(m.branch) + ",\n  \"base_ref\": " + json::to_text(m.base_ref) +
         ",\n  \"created_at_ms\": " + std::to_string(m.created_at_ms) + "\n}";
}

// Follows links: a link whose target is gone counts as absent, and so does a path that cannot be
// examined.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The branch a failed `worktree add -b` made before it failed (git keeps it when the checkout fails): deleted
// while it points where `start` does and no worktree has it. A branch that was never made is left alone.
void drop_branch_left_by_failed_add(const fs::path& repo, std::string_view branch, const std::string& start) {
  const std::string ref = "refs/heads/" + std::string(branch);
  auto at = run(git_cmd(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref}));
  if (!at.ok()) return;
  // "^{commit}" turns an annotated tag into the commit it marks; the tag's own id would never
  // equal the tip of the new branch.
  auto from = run(git_cmd(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", start + "^{commit}"}));
  if (!from.ok() || text::trim(*from) != text::trim(*at)) return;
  // update-ref deletes a ref even when a worktree has it checked out, so the listing is searched
  // first. When it cannot be read, the branch stays.
  auto listing = run(git_cmd(repo, {"worktree", "list", "--porcelain"}));
  if (!listing.ok()) return;
  for (const auto& e : parse_worktree_list(*listing))
    if (e.branch && *e.branch == branch) return;
  (void)run(git_cmd(repo, {"update-ref", "-d", "--end-of-options", ref, std::string(text::trim(*at))}));
}

Result<void> write_meta(const fs::path& file, const WorktreeMeta& m) {
  if (auto made = sys::create_private_dirs(file.parent_path()); !made.ok())
    return std::move(made).context("creating worktree metadata dir").error();
  auto w = sys::write_private(file, meta_text(m));
  if (!w.ok()) return std::move(w).context("writing worktree metadata " + file.native());
  return {};
}

}  // namespace

Result<TrackedWorktree> WorktreeManager::create_tracked(const fs::path& repo_in, std::string_view branch,
                                                        const std::optional<std::string>& base) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  QZ_TRY_VOID(validate_branch_name(repo, branch));
  if (base) QZ_TRY_VOID(validate_base_ref(repo, *base));
  QZ_TRY(std::string rname, repo_name(repo));
  const std::string dname = dir_name_for(branch);
  const fs::path path = root_ / rname / dname;
  if (exists_following(path)) return Error(ErrorKind::invalid_params, "worktree path already exists: " + path.native());
  if (auto made = sys::create_private_dirs(root_ / rname); !made.ok())
    return std::move(made).context("creating worktrees dir for repo " + rname).error();
  const std::string ref = "refs/heads/" + std::string(branch);
  QZ_TRY(bool exists, ref_exists(repo, ref));
  std::string recorded;
  // The base is recorded even when the branch already exists and the base plays no part in the
  // checkout. Without one, the name of the branch checked out at `repo` is recorded, or the
  // literal "HEAD" when that checkout is detached.
  if (base) {
    recorded = *base;
  } else {
    QZ_TRY(auto head, run(git_cmd(repo, {"rev-parse", "--abbrev-ref", "HEAD"})));
    recorded = std::string(text::trim(head));
  }
  const std::string start = base ? *base : "HEAD";
  // Not while a merge moves a branch: checked out meanwhile, the branch's new worktree would hold its old tree.
  auto not_during_a_merge = locks_->lock(repo);
  if (exists) {
    auto r = run(git_cmd(repo, {"worktree", "add", "--end-of-options", path.native(), std::string(branch)}));
    if (!r.ok())
      return std::move(r).error().context("checking out existing branch '" + std::string(branch) +
                                          "' into a new worktree");
  } else {
    auto r =
        run(git_cmd(repo, {"worktree", "add", "-b", std::string(branch), "--end-of-options", path.native(), start}));
    if (!r.ok()) {
      drop_branch_left_by_failed_add(repo, branch, start);
      return std::move(r).error().context("creating branch '" + std::string(branch) + "' from '" + start + "'");
    }
  }

  // Stays empty for a branch that existed before this call, which keeps the undo below from
  // deleting it.
  std::optional<std::string> created_head;
  // The steps after git added the worktree are gathered here so that a failure in either one goes
  // through the single undo below.
  auto finish = [&]() -> Result<void> {
    if (!exists) {
      QZ_TRY(auto head, run(git_cmd(repo, {"rev-parse", "--verify", "--end-of-options", ref})));
      created_head = std::string(text::trim(head));
    }
    return write_meta(root_ / rname / ".meta" / (dname + ".json"),
                      WorktreeMeta{std::string(branch), recorded, now_ms()});
  };
  auto done = finish();
  // The inner braces end the guard's life at once, so the worktree is gone before the branch it
  // has checked out is deleted. The repository lock is still held here.
  if (!done.ok()) {
    { TempWorktreeGuard undo(repo, path); }
    if (created_head) (void)delete_branch_at(repo, branch, *created_head);
    return std::move(done).error();
  }
  TrackedWorktree out;
  out.info = WorktreeInfo{rname + "/" + dname, repo, std::string(branch), path, recorded, WorktreeStatus::active};
  out.created_branch_head = created_head;
  return out;
}

// Must derive the names exactly as create_tracked does. The repository has to exist, but the
// branch is not validated and the path may already be taken.
Result<std::pair<std::string, fs::path>> WorktreeManager::planned(const fs::path& repo_in,
                                                                  std::string_view branch) const {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  QZ_TRY(std::string rname, repo_name(repo));
  const std::string dname = dir_name_for(branch);
  return std::pair<std::string, fs::path>{rname + "/" + dname, root_ / rname / dname};
}

Result<void> WorktreeManager::clear_unfinished(const fs::path& repo_in, std::string_view branch) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  QZ_TRY(std::string rname, repo_name(repo));
  const std::string dname = dir_name_for(branch);
  const fs::path path = root_ / rname / dname;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link at the path is still cleared
  // away.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto not_during_a_merge = locks_->lock(repo);
  QZ_TRY(auto listing, run(git_cmd(repo, {"worktree", "list", "--porcelain"})));
  if (worktree_entry_at(listing, path)) {
    // Forced twice: git leaves a worktree whose creation was cut short locked ("initializing").
    auto r = run(git_cmd(repo, {"worktree", "remove", "--force", "--force", "--end-of-options", path.native()}));
    if (!r.ok()) return std::move(r).error().context("removing the unfinished worktree " + path.native());
  }
  // Also covers a folder git never registered. When git has already deleted the folder there is
  // nothing to remove, which is no error.
  fs::remove_all(path, ec);
  if (ec) return Error::from_errno("removing what is left of " + path.native(), ec.value());
  remove_meta(rname, dname);
  return {};
}

Result<std::vector<WorktreeInfo>> WorktreeManager::list_scoped(const fs::path& repo_in, bool include_all) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  QZ_TRY(std::string rname, repo_name(repo));
  std::error_code ec;
  // Worktree paths are compared in canonical form below, so the root must be canonical too; with a
  // link in it, no worktree would be found in scope.
  fs::path croot = fs::canonical(root_, ec);
  if (ec) croot = root_;
  const fs::path scope = croot / rname;
  const fs::path tmp = croot / ".merge-tmp";
  QZ_TRY(auto listing, run(git_cmd(repo, {"worktree", "list", "--porcelain"})));
  auto entries = parse_worktree_list(listing);
  // git lists the main checkout first. It supplies the fallback base here and is skipped by
  // starting the loop at 1.
  const std::string main_branch = !entries.empty() && entries[0].branch ? *entries[0].branch : "HEAD";
  std::vector<WorktreeInfo> out;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // A worktree whose folder is gone cannot be resolved and keeps the path git printed.
    fs::path cpath = fs::canonical(e.path, ec);
    if (ec) cpath = e.path;
    const bool in_scope = path_within(cpath, scope);
    if (path_within(cpath, tmp)) continue;
    if (!include_all && (!in_scope || !e.branch)) continue;
    fs::path last = cpath.filename();
    std::string dname = last.empty() || last == "." || last == ".." ? "" : text::lossy_utf8(last.native());
    // Remains the answer when the folder is gone, git calls the entry prunable, or git status
    // fails in it.
    WorktreeStatus status = WorktreeStatus::missing;
    if (!e.prunable && exists_following(e.path)) {
      auto st = run(git_cmd(e.path, {"status", "--porcelain"}));
      if (st.ok()) status = text::trim(*st).empty() ? WorktreeStatus::active : WorktreeStatus::dirty;
    }
    // A readable record replaces this guess; worktrees out of scope keep it.
    std::string base = main_branch;
    if (in_scope) {
      auto bytes = sys::read_file(root_ / rname / ".meta" / (dname + ".json"));
      if (bytes.ok()) {
        auto meta = json::from_text<WorktreeMeta>(*bytes);
        if (meta.ok()) base = meta->base_ref;
      }
    }
    out.push_back(WorktreeInfo{in_scope ? rname + "/" + dname : text::lossy_utf8(cpath.native()), repo,
                               e.branch ? *e.branch : "HEAD", cpath, base, status});
  }
  return out;
}

// git compares the old value and deletes the ref as one step, so a branch that has moved gives an
// error and stays. Takes no repository lock: create_tracked calls this while holding it, and
// locking again on the same thread would deadlock.
Result<void> WorktreeManager::delete_branch_at(const fs::path& repo_in, std::string_view branch,
                                               std::string_view expected_head) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  auto r = run(git_cmd(
      repo, {"update-ref", "-d", "--end-of-options", "refs/heads/" + std::string(branch), std::string(expected_head)}));
  if (!r.ok()) return std::move(r).error().context("deleting branch '" + std::string(branch) + "'");
  return {};
}

// Takes the derived folder names, not the branch name. A record that is already gone is no error,
// and a failed removal goes unreported.
void WorktreeManager::remove_meta(std::string_view rname, std::string_view dname) {
  std::error_code ec;
  fs::remove(root_ / std::string(rname) / ".meta" / (std::string(dname) + ".json"), ec);
}

}  // namespace qz::core::worktree
