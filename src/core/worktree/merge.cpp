#include "core/worktree/checkout.hpp"
#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Whether a merge is in progress in `dir` (its MERGE_HEAD exists); a git that cannot be run says no.
bool merging(const fs::path& dir) {
  auto head = sys::run_command(git_cmd(dir, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}));
  return head.ok() && head->exit_code == 0;
}

// After a failed merge in `dir`: the conflicts when a merge stopped on them (and was aborted), else the
// merge's own failure.
Result<MergeOutcome> handle_failed_merge(const fs::path& dir, const std::string& merge_err) {
  auto failed = [&] { return Error("git merge failed: " + trimmed(merge_err)); };
  if (!merging(dir)) return failed();
  // NUL-separated, so that git writes names as they are instead of quoting unusual ones.
  QZ_TRY(auto names,
         run_bytes(git_cmd(dir, {"diff", "--no-ext-diff", "--no-color", "--name-only", "-z", "--diff-filter=U"})));
  std::vector<std::string> files;
  for (const std::string_view name : nul_fields(names)) files.push_back(text::lossy_utf8(name));
  auto abort = output(git_cmd(dir, {"merge", "--abort"}), "spawning git merge --abort");
  if (!abort.ok()) return Error("repo left mid-merge: git merge --abort failed: " + abort.error().to_string());
  if (abort->exit_code != 0)
    return Error("repo left mid-merge: git merge --abort failed: " + trimmed(text::lossy_utf8(abort->err)));
  if (files.empty()) return failed();
  MergeOutcome out;
  out.conflicts = std::move(files);
  return out;
}

// A checkout in the middle of a rebase or a bisect of `branch` has it out as well, though git lists that
// checkout as detached: what the rebase or bisect does to it, if anything.
std::optional<std::string_view> busy_with(const fs::path& worktree, std::string_view branch) {
  auto dir = run(git_cmd(worktree, {"rev-parse", "--absolute-git-dir"}));
  if (!dir.ok()) return std::nullopt;
  const fs::path git_dir(trimmed(*dir));
  auto holds = [&](const char* file, std::string_view want) {
    auto text = sys::read_file(git_dir / file);
    return text.ok() && text::trim(*text) == want;
  };
  const std::string full = "refs/heads/" + std::string(branch);
  if (holds("rebase-merge/head-name", full) || holds("rebase-apply/head-name", full)) return "rebased";
  if (holds("BISECT_START", branch) || holds("BISECT_START", full)) return "bisected";
  return std::nullopt;
}

// git looks a name up as a ref under .git, refs/, refs/tags/ and only then refs/heads/, and reads "@" as HEAD:
// a tag or the stash of the branch's name would be merged in the branch's place.
Result<void> names_the_branch(const fs::path& repo, std::string_view branch) {
  const auto as_named = checkout::rev_oid(repo, branch);
  if (!as_named) return {};  // git's own failure says what is missing
  if (checkout::rev_oid(repo, "refs/heads/" + std::string(branch)) == as_named) return {};
  return Error(ErrorKind::invalid_params, "'" + std::string(branch) +
                                              "' names another ref before the branch (a tag, the stash or HEAD); "
                                              "rename the branch and merge again");
}

// Its report is not read (conflicts are listed afterwards): sent to us, it would kill git half-way through the
// user's checkout (SIGPIPE) should the daemon die during the merge, leaving merged or conflicted files with
// no merge to abort. Left alone, git ends in a state git itself can conclude or abort.
sys::Command merge_cmd(const fs::path& dir, std::string_view branch) {
  auto cmd = git_cmd(dir, {"merge", "--no-ff", "--no-edit", "--end-of-options", std::string(branch)});
  cmd.discard_stdout = true;
  return cmd;
}

}  // namespace

Result<MergeOutcome> WorktreeManager::merge_to_base(const fs::path& repo_in, std::string_view branch,
                                                    std::string_view base) {
  QZ_TRY(fs::path repo, canonicalize_repo(repo_in));
  QZ_TRY_VOID(validate_branch_name(repo, branch));
  QZ_TRY_VOID(validate_base_ref(repo, base));
  // Two merges into one repository at once would share its checkout and MERGE_HEAD: one's failure handling
  // aborts the other's merge. And a worktree made on the base while it moves would be left behind it.
  auto one_at_a_time = locks_->lock(repo);
  QZ_TRY_VOID(names_the_branch(repo, branch));
  QZ_TRY(auto current, run(git_cmd(repo, {"rev-parse", "--abbrev-ref", "HEAD"})));
  QZ_TRY(auto status, run(git_cmd(repo, {"status", "--porcelain"})));
  if (text::trim(current) == short_branch_name(base) && text::trim(status).empty()) {
    // A merge the user left unconcluded shows no changes when its result so far equals HEAD; merging here
    // would fail and the failure handling would abort the user's merge.
    if (merging(repo))
      return Error("base branch '" + std::string(short_branch_name(base)) + "' is checked out at " + repo.native() +
                   " in the middle of a merge; conclude or abort it and merge again");
    return merge_in_place(repo, branch);
  }
  return merge_via_temp_worktree(repo, branch, base);
}

Result<MergeOutcome> WorktreeManager::merge_in_place(const fs::path& repo, std::string_view branch) {
  QZ_TRY(auto merge, output(merge_cmd(repo, branch), "spawning git merge"));
  if (merge.exit_code != 0) return handle_failed_merge(repo, text::lossy_utf8(merge.err));
  QZ_TRY(auto head, run(git_cmd(repo, {"rev-parse", "HEAD"})));
  MergeOutcome out;
  out.merged = trimmed(head);
  return out;
}

Result<MergeOutcome> WorktreeManager::merge_via_temp_worktree(const fs::path& repo, std::string_view branch,
                                                              std::string_view base) {
  QZ_TRY(auto names, run(git_cmd(repo, {"rev-parse", "--symbolic-full-name", "--end-of-options", std::string(base)})));
  std::string full;
  std::size_t pos = 0;
  while (pos < names.size()) {
    auto nl = names.find('\n', pos);
    auto line = text::trim(std::string_view(names).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (!line.empty() && line != "--end-of-options") full = std::string(line);
    pos = nl == std::string::npos ? names.size() : nl + 1;
  }
  if (full.size() < 11 || !full.starts_with("refs/heads/"))
    return Error(ErrorKind::invalid_params,
                 "base_ref '" + std::string(base) + "' is not a local branch (resolved to " +
                     (full.empty() ? "<no symbolic ref name>" : full) +
                     "); refusing to fast-forward a non-branch ref via the temp-worktree merge path");
  // Moving a branch that a checkout has out would leave that checkout's files and index behind its own
  // branch: its next commit would quietly undo the merge.
  QZ_TRY(auto listing, run(git_cmd(repo, {"worktree", "list", "--porcelain"})));
  const std::string base_name(short_branch_name(full));
  for (const auto& w : parse_worktree_list(listing)) {
    if (!w.branch) {
      if (auto busy = w.prunable ? std::nullopt : busy_with(w.path, base_name))
        return Error("base branch '" + base_name + "' is being " + std::string(*busy) + " at " + w.path +
                     "; finish or abort that and merge again");
      continue;
    }
    if (*w.branch != base_name) continue;
    if (fs::path(w.path) == repo)
      return Error("base branch '" + base_name + "' is checked out at " + w.path +
                   " with local changes; commit or stash them and merge again");
    return Error("base branch '" + base_name + "' is checked out in the worktree at " + w.path +
                 "; switch that worktree to another branch and merge again");
  }
  const fs::path tmp_root = root_ / ".merge-tmp";
  if (auto made = sys::create_private_dirs(tmp_root); !made.ok())
    return std::move(made).context("creating temp merge worktree root").error();
  const fs::path tmp = tmp_root / unique_suffix();
  auto added = run(git_cmd(repo, {"worktree", "add", "--detach", "--end-of-options", tmp.native(), std::string(base)}));
  if (!added.ok())
    return std::move(added).error().context("creating temporary detached worktree of '" + std::string(base) + "'");
  TempWorktreeGuard guard(repo, tmp);
  // The tip the merge is built on: the base moves only if nobody moved it meanwhile.
  QZ_TRY(auto start, run(git_cmd(tmp, {"rev-parse", "HEAD"})));
  QZ_TRY(auto merge, output(merge_cmd(tmp, branch), "spawning git merge in temp worktree"));
  if (merge.exit_code != 0) return handle_failed_merge(tmp, text::lossy_utf8(merge.err));
  QZ_TRY(auto head, run(git_cmd(tmp, {"rev-parse", "HEAD"})));
  const std::string commit = trimmed(head);
  auto moved = run(git_cmd(repo, {"update-ref", "--end-of-options", full, commit, trimmed(start)}));
  if (!moved.ok()) return std::move(moved).error().context("fast-forwarding " + full + " to merge commit");
  MergeOutcome out;
  out.merged = commit;
  return out;
}

}  // namespace qz::core::worktree
