#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "support/text.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

namespace {

// A unified diff cut into its files' chunks, each from its "diff --git " line.
std::vector<std::string> file_chunks(std::string_view patch) {
  std::vector<std::string> chunks;
  std::string cur;
  std::size_t pos = 0;
  while (pos < patch.size()) {
    auto nl = patch.find('\n', pos);
    std::size_t end = nl == std::string::npos ? patch.size() : nl + 1;
    std::string_view line(patch.data() + pos, end - pos);
    if (line.starts_with("diff --git ") && !cur.empty()) chunks.push_back(std::exchange(cur, {}));
    cur += line;
    pos = end;
  }
  if (!cur.empty()) chunks.push_back(std::move(cur));
  return chunks;
}

// The patches of untracked files (sorted as git sorts paths, by their bytes) from one `git diff` over an index
// of our own that holds an intent-to-add entry for each: one git run for any number of files, with the same
// bytes a `git diff --no-index` of each against /dev/null gives, and the worktree's own index never touched.
// None when it could not be done that way (a file went away meanwhile): the caller then diffs file by file.
std::optional<std::vector<std::string>> untracked_patches(const fs::path& wt, const std::vector<std::string>& sorted) {
  PrivateTempDir dir("qz-diff");
  if (dir.path().empty()) return std::nullopt;
  auto cmd = [&](std::vector<std::string> args) {
    auto c = git_cmd(wt, std::move(args));
    c.env.push_back({"GIT_INDEX_FILE", (dir.path() / "index").native()});
    c.env.push_back({"GIT_LITERAL_PATHSPECS", "1"});  // a name is a name, never pathspec magic
    return c;
  };
  std::string names;
  for (const auto& path : sorted) names.append(path).push_back('\0');
  auto added = output(cmd({"add", "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"}),
                      "spawning git add", names);
  if (!added.ok() || added->exit_code != 0) return std::nullopt;
  auto patch = run_bytes(cmd({"diff", "--no-ext-diff", "--no-color", "-U10"}));
  if (!patch.ok()) return std::nullopt;
  auto chunks = file_chunks(*patch);
  if (chunks.size() != sorted.size()) return std::nullopt;
  return chunks;
}

}  // namespace

Result<std::vector<FileDiff>> WorktreeManager::diff_vs_base(const fs::path& wt, std::string_view base) {
  QZ_TRY_VOID(validate_base_ref(wt, base));
  QZ_TRY(auto mb_text, run(git_cmd(wt, {"merge-base", "--end-of-options", std::string(base), "HEAD"})));
  const std::string mb(text::trim(mb_text));
  // NUL-separated, so that git writes names as they are instead of quoting unusual ones.
  QZ_TRY(
      auto names,
      run(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "-M", "--name-status", "-z", "--end-of-options", mb})));
  std::vector<FileDiff> out;
  // A file whose type changed (file to link) has one entry but two patches: its removal and its addition.
  std::vector<bool> type_changed;
  {
    const auto fields = nul_fields(names);
    for (std::size_t i = 0; i < fields.size();) {
      const char c = fields[i++][0];
      const std::string status = c == 'A' || c == 'C' ? "A" : c == 'D' ? "D" : c == 'R' ? "R" : "M";
      // A rename or copy names its source, then its destination; the destination is the entry's path.
      if ((c == 'R' || c == 'C') && i < fields.size()) ++i;
      std::string path = i < fields.size() ? std::string(fields[i++]) : std::string();
      out.push_back(FileDiff{std::move(path), status, {}});
      type_changed.push_back(c == 'T');
    }
  }
  if (!out.empty()) {
    QZ_TRY(auto patch, run(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "-M", "-U10", "--end-of-options", mb})));
    std::vector<std::string> chunks = file_chunks(patch);
    const auto wanted =
        out.size() + static_cast<std::size_t>(std::count(type_changed.begin(), type_changed.end(), true));
    if (chunks.size() != wanted)
      return Error("diff parsing mismatch: " + std::to_string(out.size()) + " name-status entries vs " +
                   std::to_string(chunks.size()) + " diff chunks");
    std::size_t k = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].unified = std::move(chunks[k++]);
      if (type_changed[i]) out[i].unified += chunks[k++];
    }
  }
  // Names as bytes: a name that isn't UTF-8 is still the file's name for git and for the existence check; only
  // the reported path is made readable.
  QZ_TRY(auto listed, run_bytes(git_cmd(wt, {"ls-files", "-z", "--others", "--exclude-standard"})));
  std::vector<std::string> untracked;
  for (const std::string_view field : nul_fields(listed))
    if (field.back() != '/') untracked.emplace_back(field);
  std::sort(untracked.begin(), untracked.end());
  std::optional<std::vector<std::string>> patches;
  if (!untracked.empty()) patches = untracked_patches(wt, untracked);
  if (patches) {
    for (std::size_t i = 0; i < untracked.size(); ++i)
      out.push_back(FileDiff{text::lossy_utf8(untracked[i]), "A", text::lossy_utf8((*patches)[i])});
  } else {
    for (const std::string& path : untracked) {
      QZ_TRY(auto done,
             output(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "--no-index", "-U10", "--", "/dev/null", path}),
                    "spawning git diff --no-index"));
      if (done.exit_code == 1 && !done.out.empty()) {
        out.push_back(FileDiff{text::lossy_utf8(path), "A", text::lossy_utf8(done.out)});
        continue;
      }
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(wt / path, ec))) continue;
      return Error("git diff --no-index failed for untracked " + debug_quote(text::lossy_utf8(path)) + ": " +
                   std::string(text::trim(text::lossy_utf8(done.err))));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FileDiff& a, const FileDiff& b) { return a.path < b.path; });
  return out;
}

}  // namespace qz::core::worktree
