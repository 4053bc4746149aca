#include <unistd.h>

#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

Result<std::string> WorktreeManager::save_uncommitted(const fs::path& wt) {
  PrivateTempDir dir("qz-save");
  if (dir.path().empty())
    return Error::from_errno("creating a private temporary folder", errno)
        .context("saving uncommitted changes in " + wt.native());
  const fs::path index = dir.path() / ("qz-uncommitted-" + unique_suffix() + ".index");
  auto cmd = [&](std::vector<std::string> args) {
    auto c = git_cmd(wt, std::move(args));
    c.env.push_back({"GIT_INDEX_FILE", index.native()});
    return c;
  };
  auto steps = [&]() -> Result<std::string> {
    QZ_TRY_VOID(run(cmd({"read-tree", "HEAD"})));
    QZ_TRY_VOID(run(cmd({"add", "-A"})));
    // A repository inside the worktree (a nested clone, a checked-out submodule) goes into a commit as a bare
    // pointer: its own commits and changes live only in its folder, which the removal after a save deletes.
    QZ_TRY(auto staged, run_bytes(cmd({"ls-files", "-s", "-z"})));
    for (const std::string_view entry : nul_fields(staged)) {
      const auto tab = entry.find('\t');
      if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
      const std::string nested(entry.substr(tab + 1));
      std::error_code ec;
      if (fs::exists(fs::symlink_status(wt / nested / ".git", ec)))
        return Error(ErrorKind::refused,
                     text::lossy_utf8(nested) + " is a repository of its own, whose work a saved commit cannot hold");
    }
    QZ_TRY(auto tree, run(cmd({"write-tree"})));
    QZ_TRY(auto commit, run(cmd({"commit-tree", std::string(text::trim(tree)), "-p", "HEAD", "-m",
                                 "Uncommitted changes saved by Quillory on archive"})));
    const std::string id(text::trim(commit));
    const std::string name = "quillory/uncommitted-" + id.substr(0, 12);
    QZ_TRY_VOID(run(cmd({"update-ref", "refs/heads/" + name, id})));
    return name;
  };
  auto r = steps();
  if (!r.ok()) return std::move(r).error().context("saving uncommitted changes in " + wt.native());
  return r;
}

Result<void> WorktreeManager::remove(const fs::path& repo_in, const fs::path& wt, bool force) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  std::error_code ec;
  bool missing = !fs::exists(wt, ec) || ec;
  QZ_TRY(auto listing, run(git_cmd(repo, {"worktree", "list", "--porcelain"})));
  const fs::path target = checkout::normalize(wt);
  std::optional<RawWorktreeEntry> entry = worktree_entry_at(listing, wt);
  if (!entry) return Error(ErrorKind::not_found, "worktree is no longer registered");
  fs::path croot = fs::canonical(root_, ec);
  if (ec) croot = root_;
  const bool ours = path_within(target, croot);
  if (!entry->branch) {
    if (!entry->head) return Error(ErrorKind::refused, "detached worktree has no recorded HEAD; refusing removal");
    const std::string ref = "refs/heads/quillory/saved-worktree-" + *entry->head;
    auto found = output(git_cmd(repo, {"rev-parse", "--verify", "--quiet", ref}), "spawning git rev-parse");
    if (!found.ok()) return std::move(found).error();
    if (found->exit_code == 0) {
      if (text::trim(text::lossy_utf8(found->out)) != *entry->head)
        return Error(ErrorKind::refused,
                     "recovery branch " + ref + " already points to different work; refusing removal");
    } else {
      QZ_TRY_VOID(run(git_cmd(repo, {"update-ref", ref, *entry->head, ""})));
    }
  }
  // A removal cut short (the daemon killed while git deleted the folder) leaves a folder without its `.git`
  // link: git lists it as prunable and refuses to remove it while the folder exists. What is left of a
  // folder of our own goes first, so the registration can go with it.
  if (entry->prunable && !missing && ours) {
    fs::remove_all(wt, ec);
    if (ec) return Error::from_errno("removing what is left of " + wt.native(), ec.value());
    missing = true;
  }
  std::vector<std::string> args = {"worktree", "remove"};
  if (force || missing) args.push_back("--force");
  args.push_back("--end-of-options");
  args.push_back(wt.native());
  auto removed = run(git_cmd(repo, std::move(args)));
  if (!removed.ok()) return std::move(removed).error().context("removing worktree " + wt.native());
  if (ours) {
    auto rname = repo_name(repo);
    if (rname.ok()) remove_meta(*rname, text::lossy_utf8(target.filename().native()));
  }
  return {};
}

}  // namespace qz::core::worktree
