#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <thread>

#include "adapters/checkpoint/classify.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/store.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::checkpoint {

namespace {

// The paths of both lists, each once, in first-seen order.
std::vector<std::string> merged(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b})
    for (const auto& path : *list)
      if (seen.insert(path).second) out.push_back(path);
  return out;
}

}  // namespace

// git's own words for a damaged index file, carried in the stderr part of a git failure.
bool is_index_corrupt(const Error& error) {
  const std::string text = error.to_string();
  for (std::string_view words : {"index file corrupt", "index file smaller than expected", "bad index file"})
    if (text.find(words) != std::string::npos) return true;
  return false;
}

void warn_not_captured(const NotCaptured& counts) {
  log::warn(kTarget, "checkpoint: files not captured",
            {log::kv("oversized", counts.oversized), log::kv("limit", kSizeLimit),
             log::kv("unreadable", counts.unreadable), log::kv("special_or_inaccessible", counts.special)});
}

Result<std::vector<std::string>> Store::stage_recovering(NotCaptured* not_captured) const {
  auto staged = stage(not_captured);
  if (staged.ok() || !is_index_corrupt(staged.error())) return staged;
  const std::string error = staged.error().to_string();
  log::warn(kTarget, "checkpoint: rebuilding corrupt index", {log::kv("error", error)});
  const std::filesystem::path index = git_dir / "index";
  if (::unlink(index.c_str()) != 0) return Error::from_errno("removing corrupt " + shown(index), errno);
  // Without an index every file counts as untracked: the second run rebuilds it from the work tree.
  return stage(not_captured);
}

Result<std::vector<std::string>> Store::stage(NotCaptured* not_captured) const {
  struct stat st {};
  if (::stat(work_tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("workspace " + shown(work_tree) + " is not a directory");

  // Tracked paths modified, deleted or changed in type since the index last saw them. Its stderr is read
  // even on success: git warns there about entries it could not check.
  sys::Command diff = git(true);
  diff.args.insert(diff.args.end(), {"diff-files", "--name-only", "-z"});
  // The whole work tree's untracked listing runs beside it: both only read, and a git run costs its start
  // more than its work on a small workspace. Listed before the removals below, a tracked path that they
  // turn untracked is missing from it, but each of those is in `tracked`'s lists already.
  Result<sys::Exited> diffed = Error("unset");
  std::optional<Result<std::string>> others;
  {
    std::jthread listing([this, &others] { others = list_others({}); });
    diffed = output(diff);
  }
  if (!diffed.ok()) return std::move(diffed).context("spawning git diff-files").error();
  if (diffed->exit_code != 0) return git_failure("diff-files", *diffed);
  Sorted tracked = sort_paths(split_z(diffed->out));

  if (!diffed->err.empty()) {
    sys::Command list = git(false);
    list.args.insert(list.args.end(), {"ls-files", "-z"});
    QZ_TRY(auto entries, run(list, std::nullopt, "ls-files"));
    auto inaccessible = inaccessible_paths(work_tree, split_z(entries));
    tracked.special.insert(tracked.special.end(), inaccessible.begin(), inaccessible.end());
  }

  // The index keeps no entry for what is gone, oversized, special or inaccessible.
  std::string removals;
  const std::string remove_info = "0 " + std::string(kZeroId);
  for (const auto* list : {&tracked.gone, &tracked.oversized, &tracked.special})
    for (const auto& path : *list) push_index_info(removals, remove_info, path);
  QZ_TRY_VOID(index_info(removals));

  QZ_TRY(auto untracked, list_untracked(std::move(others)));
  Sorted fresh = sort_paths(untracked.files);
  QZ_TRY_VOID(remove_entries(untracked.seeds));

  std::vector<std::string> to_add = std::move(tracked.add);
  to_add.insert(to_add.end(), fresh.add.begin(), fresh.add.end());
  // The ignored listing only reads, and what the add puts in the index is never ignored: it runs beside
  // the add.
  sys::Command ignored = git(true);
  ignored.args.insert(ignored.args.end(),
                      {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  Result<std::string> ignored_out = Error("unset");
  Result<std::vector<std::string>> added = Error("unset");
  {
    std::jthread listing([&ignored, &ignored_out] { ignored_out = run(ignored, std::nullopt, "ls-files --ignored"); });
    added = add_paths(to_add);
  }
  QZ_TRY(auto unreadable, std::move(added));

  const auto oversized = merged(tracked.oversized, fresh.oversized);
  const auto special = merged(tracked.special, fresh.special);
  const NotCaptured counts{oversized.size(), unreadable.size(), special.size()};
  if (counts.any()) warn_not_captured(counts);
  if (not_captured) *not_captured = counts;

  QZ_TRY(auto ignored_paths, std::move(ignored_out));
  std::vector<std::string> uncovered = split_z(ignored_paths);
  for (const auto* list :
       std::initializer_list<const std::vector<std::string>*>{&oversized, &special, &unreadable, &untracked.nested})
    uncovered.insert(uncovered.end(), list->begin(), list->end());
  return uncovered;
}

Result<std::vector<std::string>> Store::add_paths(const std::vector<std::string>& paths) const {
  auto added = update_index_add(paths);
  if (added.ok()) return std::vector<std::string>{};
  QZ_TRY(auto unreadable, unreadable_paths(work_tree, paths));
  if (unreadable.empty()) return std::move(added).error();
  const std::set<std::string> skip(unreadable.begin(), unreadable.end());
  std::vector<std::string> readable;
  for (const auto& path : paths)
    if (!skip.contains(path)) readable.push_back(path);
  QZ_TRY_VOID(remove_entries(unreadable));
  QZ_TRY_VOID(update_index_add(readable));
  return unreadable;
}

}  // namespace qz::adapters::checkpoint
