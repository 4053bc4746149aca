/*
 * Brings the work tree back to a labelled checkpoint. The label becomes a set of ref names, and
 * the work then runs as one exclusive operation on the store. That work stages the present state
 * into a tree, diffs it against the checkpoint, and plans which paths must stay as they are. It
 * then builds a target tree and saves the present state under a ref before git rewrites files. The
 * order matters: planning and saving have to be finished by the time the check-out starts, because
 * the check-out is not rolled back.
 */
#include <unistd.h>

#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/label.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/restore_plan.hpp"
#include "adapters/checkpoint/work_tree.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::checkpoint {

namespace {

// `label` is the caller's text, used in messages; the other three are full ref names that
// restore_of derives from it.
struct Refs {
  std::string label, checkpoint, uncovered, pre_restore;
};

// Turns an exception from planning into an Error, so restore_body returns before a ref or a file
// has changed.
Result<std::vector<std::string>> planned(const Store& store, const RawDiff& diff) {
  try {
    return plan_restore(store.work_tree, diff.added, diff.deleted);
  } catch (const std::exception& e) { return Error(std::string("restore planning panicked: ") + e.what()); }
}

// `pre_restore_ref` must already point at `saved`, since the failure message sends the user there
// to recover.
Result<void> check_out(const Store& store, const std::string& target, const std::string& pre_restore_ref,
                       const std::string& saved) {
  sys::Command cmd = store.git(true);
  // --reset drops local differences instead of stopping at them, and -u carries the change from
  // the index to the files. Whatever must survive has to be kept out of the way by the plan and
  // `target` beforehand.
  cmd.args.insert(cmd.args.end(), {"read-tree", "--reset", "-u", target});
  auto done = output(cmd);
  if (!done.ok()) return std::move(done).context("spawning git read-tree").error();
  const std::string err = text::lossy_utf8(done->err);
  // git reports some files it could not write and still exits with status 0.
  const bool failed = done->exit_code != 0 || err.find("unable to unlink") != std::string::npos ||
                      err.find("unable to create") != std::string::npos ||
                      err.find("unable to write") != std::string::npos;
  if (!failed) return {};
  return Error("restore may be partially applied; the state before it is saved at " + pre_restore_ref + " (" + saved +
               "): git read-tree (" + exit_status_text(*done) + "): " + std::string(text::trim(err)));
}

Result<void> restore_body(const Store& store, const Refs& refs) {
  QZ_TRY_VOID(refuse_unsafe_work_tree(store.work_tree, store.git_dir));
  // Looked up before staging, so an unknown label ends here with the index untouched.
  QZ_TRY(auto checkpoint, store.resolve(refs.checkpoint));
  if (!checkpoint) return Error(ErrorKind::not_found, "no checkpoint named " + quoted_text(refs.label));
  QZ_TRY(auto uncovered, store.uncovered_record(refs.uncovered));
  // Staging matches the index to the work tree, and write_tree makes `current` from that index.
  // `current` is both the source side of the diff and the state saved below.
  QZ_TRY(auto staged, store.stage_recovering());
  QZ_TRY(auto current, store.write_tree());

  sys::Command diff_cmd = store.git(false);
  // Going from current to checkpoint, "A" is a path to create and "D" one to delete. --no-renames
  // reports a move as one of each, which keeps a single path per record for parse_raw_diff.
  diff_cmd.args.insert(diff_cmd.args.end(), {"diff-tree", "-r", "-z", "--no-renames", current, *checkpoint});
  QZ_TRY(auto diff_out, run(diff_cmd, std::nullopt, "diff-tree"));
  QZ_TRY(auto diff, parse_raw_diff(diff_out));

  // What the checkpoint lacks only because it did not cover it stays as it is now.
  std::vector<std::pair<std::string, std::string>> uncovered_at_checkpoint;
  // This runs before planning because plan_restore takes `deleted` as what the check-out will
  // really remove. A path kept here must not count as making room for an added one.
  for (auto it = diff.deleted.begin(); it != diff.deleted.end();) {
    if (!is_recorded(uncovered, it->first)) {
      ++it;
      continue;
    }
    uncovered_at_checkpoint.emplace_back(it->first, it->second);
    it = diff.deleted.erase(it);
  }
  QZ_TRY(auto uncovered_now, planned(store, diff));
  if (!uncovered_now.empty() || !uncovered_at_checkpoint.empty()) {
    log::warn(kTarget, "checkpoint restore: leaving paths outside the checkpoint's coverage as they are",
              {log::kv("uncovered_now", uncovered_now.size()),
               log::kv("uncovered_at_checkpoint", uncovered_at_checkpoint.size())});
  }
  // The checkpoint's own commit id when there is nothing to keep, otherwise the id of an adjusted
  // tree; read-tree takes either.
  QZ_TRY(auto target, store.apply_tree(*checkpoint, uncovered_now, uncovered_at_checkpoint));

  // The state before this restore, chained onto the one before the previous restore to this label.
  QZ_TRY(auto previous, store.resolve(refs.pre_restore));
  QZ_TRY(auto saved, store.commit_tree(current, refs.pre_restore, previous));
  // The ref moves before the check-out, so the old state can be reached by name even if the
  // check-out stops halfway.
  QZ_TRY_VOID(store.update_refs({{refs.pre_restore, saved}}));
  return check_out(store, target, refs.pre_restore, saved);
}

rt::awaitable<Result<void>> restore_of(Checkpoints checkpoints, std::string label) {
  auto ref = checkpoint_ref(label);
  if (!ref.ok()) co_return std::move(ref).error();
  Refs refs{label, *ref, std::string(kUncoveredRefs) + label, std::string(kPreRestoreRefs) + label};
  // The body owns a copy of the names, because the locked work may run on after this coroutine has
  // stopped waiting.
  std::function<Result<void>(const Store&)> body = [refs](const Store& store) { return restore_body(store, refs); };
  // exclusive also forgets the snapshot memo, so the next snapshot reads the restored files
  // afresh.
  auto pending = checkpoints.exclusive(std::move(body));
  auto restored = co_await std::move(pending);
  if (!restored.ok()) co_return std::move(restored).context("checkpoint restore " + quoted_text(label)).error();
  co_return Result<void>();
}

}  // namespace

rt::awaitable<Result<void>> Checkpoints::restore(std::string label) const {
  return restore_of(*this, std::move(label));
}

// The suffix makes git follow the name to a commit. The uncovered record is a blob, which is why
// uncovered_record calls resolve_object without it.
Result<std::optional<std::string>> Store::resolve(const std::string& name) const {
  return resolve_object(name + "^{commit}");
}

// Separates a missing name from a failed run: exit 0 gives the id, a plain exit 1 gives an empty
// optional, and anything else, such as exit 128 or a signal, is an error.
Result<std::optional<std::string>> Store::resolve_object(const std::string& spec) const {
  sys::Command cmd = git(false);
  cmd.args.insert(cmd.args.end(), {"rev-parse", "--verify", "--quiet", spec});
  auto done = output(cmd);
  if (!done.ok()) return std::move(done).context("spawning git rev-parse").error();
  if (done->exit_code == 0) return std::optional<std::string>(trimmed(std::move(done->out)));
  if (done->exit_code == 1 && done->signal == 0) return std::optional<std::string>();
  return git_failure("rev-parse", *done);
}

// Reads back the NUL-separated list that a snapshot stores beside its commit. Without such a ref
// the set is empty, so no deletion is held back on its account.
Result<std::set<std::string>> Store::uncovered_record(const std::string& ref) const {
  QZ_TRY(auto id, resolve_object(ref));
  std::set<std::string> out;
  if (!id) return out;
  sys::Command cmd = git(false);
  cmd.args.insert(cmd.args.end(), {"cat-file", "blob", *id});
  QZ_TRY(auto blob, run(cmd, std::nullopt, "cat-file"));
  for (auto& entry : split_z(blob)) {
    // git lists a wholly ignored directory as "build/"; it is kept as "build", the form without a
    // trailing slash that diff paths have.
    if (entry.ends_with('/')) entry.pop_back();
    out.insert(std::move(entry));
  }
  return out;
}

Result<std::string> Store::apply_tree(
    const std::string& checkpoint, const std::vector<std::string>& uncovered_now,
    const std::vector<std::pair<std::string, std::string>>& uncovered_at_checkpoint) const {
  if (uncovered_now.empty() && uncovered_at_checkpoint.empty()) return checkpoint;
  // A separate index file leaves the store's own index as staging left it. check_out needs that
  // one to know which files are tracked now and may be removed.
  const std::filesystem::path scratch = git_dir / "qz-restore-index";
  ::unlink(scratch.c_str());  // a leftover of an interrupted restore
  // A lambda, so that an early return from QZ_TRY still reaches the unlink below.
  auto built = [&]() -> Result<std::string> {
    sys::Command read = git(true);
    read.args.insert(read.args.end(), {"read-tree", checkpoint});
    read.env.emplace_back("GIT_INDEX_FILE", scratch.native());
    QZ_TRY(auto read_out, run(read, std::nullopt, "read-tree (scratch)"));
    // Outside coverage now: out of the tree, so the check-out leaves the file alone. Outside the
    // checkpoint's coverage: its current version goes back in.
    std::string records;
    // Mode 0 drops the path from the index. For `uncovered_at_checkpoint`, `info` is the mode and
    // id from the diff, such as "100644 <id>", which adds the present version back.
    for (const auto& path : uncovered_now) push_index_info(records, "0 " + std::string(kZeroId), path);
    for (const auto& [path, info] : uncovered_at_checkpoint) push_index_info(records, info, path);
    QZ_TRY_VOID(index_info(records, scratch));
    sys::Command write = git(true);
    write.args.emplace_back("write-tree");
    write.env.emplace_back("GIT_INDEX_FILE", scratch.native());
    QZ_TRY(auto tree, run(write, std::nullopt, "write-tree (scratch)"));
    return trimmed(std::move(tree));
  }();
  ::unlink(scratch.c_str());
  return built;
}

}  // namespace qz::adapters::checkpoint
