#include <algorithm>

#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "support/text.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

Result<std::vector<FileDiff>> WorktreeManager::diff_vs_base(const fs::path& wt, std::string_view base) {
  QZ_TRY_VOID(validate_base_ref(wt, base));
  QZ_TRY(auto mb_text, run(git_cmd(wt, {"merge-base", "--end-of-options", std::string(base), "HEAD"})));
  const std::string mb(text::trim(mb_text));
  // NUL-separated, so that git writes names as they are instead of quoting unusual ones.
  QZ_TRY(auto names, run(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "-M", "--name-status", "-z",
                                      "--end-of-options", mb})));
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
    const auto wanted = out.size() + static_cast<std::size_t>(std::count(type_changed.begin(), type_changed.end(), true));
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
  for (const std::string_view field : nul_fields(listed)) {
    const std::string path(field);
    if (path.back() == '/') continue;
    QZ_TRY(auto done, output(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "--no-index", "-U10", "--",
                                          "/dev/null", path}),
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
  std::stable_sort(out.begin(), out.end(), [](const FileDiff& a, const FileDiff& b) { return a.path < b.path; });
  return out;
}

}  // namespace qz::core::worktree
