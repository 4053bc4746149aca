#include <algorithm>

#include "core/worktree/git.hpp"
#include "core/worktree/manager.hpp"
#include "support/text.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == text.npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<FileDiff>> WorktreeManager::diff_vs_base(const fs::path& wt, std::string_view base) {
  QZ_TRY_VOID(validate_base_ref(wt, base));
  QZ_TRY(auto mb_text, run(git_cmd(wt, {"merge-base", "--end-of-options", std::string(base), "HEAD"})));
  const std::string mb(text::trim(mb_text));
  QZ_TRY(auto names, run(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "-M", "--name-status",
                                      "--end-of-options", mb})));
  std::vector<FileDiff> out;
  for (auto line : lines_of(names)) {
    auto tab = line.find('\t');
    std::string status = "M";
    if (tab != std::string_view::npos && tab > 0) {
      char c = line[0];
      status = c == 'A' || c == 'C' ? "A" : c == 'D' ? "D" : c == 'R' ? "R" : "M";
    }
    std::string path = tab == std::string_view::npos ? "" : std::string(line.substr(line.rfind('\t') + 1));
    out.push_back(FileDiff{std::move(path), std::move(status), {}});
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
    if (chunks.size() != out.size())
      return Error("diff parsing mismatch: " + std::to_string(out.size()) + " name-status entries vs " +
                   std::to_string(chunks.size()) + " diff chunks");
    for (std::size_t i = 0; i < out.size(); ++i) out[i].unified = std::move(chunks[i]);
  }
  QZ_TRY(auto untracked, run(git_cmd(wt, {"ls-files", "-z", "--others", "--exclude-standard"})));
  std::size_t pos = 0;
  while (pos < untracked.size()) {
    auto nul = untracked.find('\0', pos);
    std::string path = untracked.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
    pos = nul == std::string::npos ? untracked.size() : nul + 1;
    if (path.empty() || path.back() == '/') continue;
    QZ_TRY(auto done, output(git_cmd(wt, {"diff", "--no-ext-diff", "--no-color", "--no-index", "-U10", "--",
                                          "/dev/null", path}),
                             "spawning git diff --no-index"));
    if (done.exit_code == 1 && !done.out.empty()) {
      out.push_back(FileDiff{path, "A", text::lossy_utf8(done.out)});
      continue;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(wt / path, ec))) continue;
    return Error("git diff --no-index failed for untracked " + debug_quote(path) + ": " +
                 std::string(text::trim(text::lossy_utf8(done.err))));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileDiff& a, const FileDiff& b) { return a.path < b.path; });
  return out;
}

}  // namespace qz::core::worktree
