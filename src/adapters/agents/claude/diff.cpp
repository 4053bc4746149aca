/*
 * Turns file edits into unified diff text. `diff_text` splits both texts into lines, gets an edit
 * script from dtl, groups the changes into hunks and writes them out. `located_edit_diff` first
 * applies the edit to the current text and then calls `diff_text`, falling back to the raw edit
 * when it finds no place for it. `file_change_diff` picks among these by tool name, with the
 * current text usually coming from `read_existing_content`. Lines are handled as views into the
 * input texts, which must stay alive until the output is built.
 */
#include "adapters/agents/claude/diff.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::agents::claude::map {

namespace {

// Lines split at "\n" with a "\r" before it dropped; a final "\n" starts no empty last line.
std::vector<std::string_view> logical_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
    // Only a "\r" right before a "\n" goes: "a\r\n" gives "a", while a last line "a\r" with no
    // "\n" keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Lines that keep their endings: "\n", "\r\n" or a lone "\r"; the last one may have none.
std::vector<std::string_view> diff_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The "\r" of a "\r\n" is passed over so the pair ends one line, not two: "a\r\nb\rc" gives
    // "a\r\n", "b\r" and "c".
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) {
      out.push_back(s.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// An absolute path joins "a/" and "b/" without doubling the slash.
std::string_view label(std::string_view path) {
  while (path.size() > 1 && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string_view("file") : path;
}

void write_headers(std::string& out, std::string_view path) {
  out += "--- a/";
  out += label(path);
  out += "\n+++ b/";
  out += label(path);
  out += '\n';
}

// The values are the very characters that start a diff line; `diff_text` writes them by a cast.
enum class Tag : char { same = ' ', removed = '-', added = '+' };

struct Op {
  Tag tag;
  std::string_view line;
};

// The edit script with every run of changes written as its removed lines, then its added lines.
std::vector<Op> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  dtl::Diff<std::string_view, std::vector<std::string_view>> d(a, b);
  d.compose();
  std::vector<Op> out;
  out.reserve(a.size() + b.size());
  std::vector<std::string_view> added;
  for (const auto& [line, info] : d.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      // Added lines wait until the run of changes ends, so a script of -x +y -z comes out as -x -z
      // +y.
      for (auto l : added) out.push_back({Tag::added, l});
      added.clear();
      out.push_back({Tag::same, line});
    } else if (info.type == dtl::SES_DELETE) {
      out.push_back({Tag::removed, line});
    } else {
      added.push_back(line);
    }
  }
  for (auto l : added) out.push_back({Tag::added, l});
  return out;
}

// `start` counts from zero, the output from one. A count of 1 is left out, and an empty range
// names the line before it: (4, 1) gives "5", (4, 3) gives "5,3" and (0, 0) gives "0,0".
std::string range(std::size_t start, std::size_t n) {
  if (n == 1) return std::to_string(start + 1);
  return std::to_string(n > 0 ? start + 1 : start) + "," + std::to_string(n);
}

// The view points into the string held by `v`, so `v` must outlive it. A missing or non-string
// member reads as empty.
std::string_view text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string diff_text(std::string_view old_text, std::string_view new_text, std::string_view path,
                      std::size_t context) {
  // Texts that differ only in line endings stop here. Once another line differs, the script below
  // compares lines with their endings, so a changed ending then shows up as a change too.
  if (logical_lines(old_text) == logical_lines(new_text)) return {};
  const auto ops = edit_script(diff_lines(old_text), diff_lines(new_text));

  // Where each op stands in the old and the new text.
  std::vector<std::size_t> old_at(ops.size() + 1), new_at(ops.size() + 1);
  std::vector<std::size_t> changes;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Entry i counts the lines before op i. The ops " a", "-b", "+c" give 0, 1, 2, 2 for the old
    // text and 0, 1, 1, 2 for the new; the extra last entry serves a hunk that ends at the last
    // op.
    old_at[i + 1] = old_at[i] + (ops[i].tag != Tag::added ? 1 : 0);
    new_at[i + 1] = new_at[i] + (ops[i].tag != Tag::removed ? 1 : 0);
    if (ops[i].tag != Tag::same) changes.push_back(i);
  }
  if (changes.empty()) return {};

  // Hunks as half-open op ranges: a gap of more than 2*context unchanged lines splits them.
  std::vector<std::pair<std::size_t, std::size_t>> hunks;
  // The check keeps the unsigned subtraction from wrapping when the first change is near the top.
  std::size_t begin = changes.front() >= context ? changes.front() - context : 0;
  for (std::size_t k = 1; k < changes.size(); ++k) {
    std::size_t gap = changes[k] - changes[k - 1] - 1;
    // With a context of 3, changes at ops 10 and 17 have a gap of 6 and share a hunk. At 10 and 18
    // the gap is 7, so one hunk ends before op 14 and the next begins at 15. The gap also
    // guarantees that neither bound runs past the ops or below zero.
    if (gap > 2 * context) {
      hunks.emplace_back(begin, changes[k - 1] + 1 + context);
      begin = changes[k] - context;
    }
  }
  hunks.emplace_back(begin, std::min(ops.size(), changes.back() + 1 + context));

  std::string out;
  write_headers(out, path);
  for (auto [b, e] : hunks) {
    out += "@@ -" + range(old_at[b], old_at[e] - old_at[b]) + " +" + range(new_at[b], new_at[e] - new_at[b]) + " @@\n";
    for (std::size_t i = b; i < e; ++i) {
      out += static_cast<char>(ops[i].tag);
      out += ops[i].line;
      char last = ops[i].line.empty() ? '\0' : ops[i].line.back();
      if (last != '\n' && last != '\r') out += '\n';
    }
  }
  return out;
}

std::string fallback_edit_diff(std::string_view old_string, std::string_view new_string, std::string_view path) {
  auto old_lines = logical_lines(old_string);
  auto new_lines = logical_lines(new_string);
  if (old_lines == new_lines) return {};
  std::string out;
  write_headers(out, path);
  out += "@@ -?,? +?,? @@\n";
  out += "# note: exact position unknown (no readable file content, or old_string not found in it) \u2014 showing "
         "the raw edit only\n";
  for (auto l : old_lines) (out += '-').append(l) += '\n';
  for (auto l : new_lines) (out += '+').append(l) += '\n';
  return out;
}

LocatedEdit located_edit_diff(std::string_view current, std::string_view old_string, std::string_view new_string,
                              std::string_view path) {
  // `find` would match an empty string at position 0, so this case is taken out first and shown as
  // a plain addition.
  if (old_string.empty()) return {fallback_edit_diff({}, new_string, path), std::string(current)};
  auto at = current.find(old_string);
  if (at == std::string_view::npos) return {fallback_edit_diff(old_string, new_string, path), std::string(current)};
  if (old_string == new_string) return {{}, std::string(current)};
  std::string next;
  next.reserve(current.size() - old_string.size() + new_string.size());
  next.append(current.substr(0, at)).append(new_string).append(current.substr(at + old_string.size()));
  auto diff = diff_text(current, next, path, 3);
  return {std::move(diff), std::move(next)};
}

std::string file_change_path(std::string_view tool, const json::Value& input) {
  return std::string(text_member(input, tool == "NotebookEdit" ? "notebook_path" : "file_path"));
}

std::optional<std::string> read_existing_content(const std::filesystem::path& cwd, std::string_view tool,
                                                 const json::Value& input) {
  if (tool != "Edit" && tool != "MultiEdit" && tool != "Write") return std::nullopt;
  std::string p = file_change_path(tool, input);
  // An empty path leads to `cwd` itself, which the regular-file check turns away.
  std::filesystem::path file = !p.empty() && p.front() == '/' ? std::filesystem::path(p) : cwd / p;
  // Only regular files: a FIFO would block the reader and a device such as /dev/zero never ends.
  std::error_code ec;
  // The overload with an error code reports a missing file as false instead of throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto content = sys::read_file(file);
  if (!content.ok() || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(content).value();
}

std::string file_change_diff(std::string_view tool, const json::Value& input,
                             const std::optional<std::string>& current) {
  const std::string path = file_change_path(tool, input);
  if (tool == "Edit") {
    auto old_string = text_member(input, "old_string");
    auto new_string = text_member(input, "new_string");
    if (!current) return fallback_edit_diff(old_string, new_string, path);
    return located_edit_diff(*current, old_string, new_string, path).diff;
  }
  if (tool == "MultiEdit") {
    const json::Value* edits = nullptr;
    if (input.is_object()) {
      auto it = input.find("edits");
      if (it != input.end() && it->is_array()) edits = &*it;
    }
    if (!edits || edits->empty()) return {};
    std::string out;
    // Each edit is placed in the text the edits before it left, so later hunks count lines already
    // added or removed. An edit that finds no place leaves the text as it was for the next one.
    std::optional<std::string> text = current;
    bool first = true;
    for (const auto& edit : *edits) {
      if (!first) out += '\n';
      first = false;
      auto old_string = text_member(edit, "old_string");
      auto new_string = text_member(edit, "new_string");
      if (text) {
        auto located = located_edit_diff(*text, old_string, new_string, path);
        out += located.diff;
        *text = std::move(located.text);
      } else {
        out += fallback_edit_diff(old_string, new_string, path);
      }
    }
    return out;
  }
  // Without a current text the whole content appears as added lines. A context of 0 shows the
  // changed lines alone.
  if (tool == "Write") return diff_text(current.value_or(std::string()), text_member(input, "content"), path, 0);
  return {};
}

}  // namespace qz::adapters::agents::claude::map
