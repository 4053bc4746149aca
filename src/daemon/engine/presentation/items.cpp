/*
 * Brings file changes and tool calls into one form for clients. A diff becomes git-style text with
 * a `diff --git` line for each file, and headers or a hunk line are made up where it has none.
 * Text that already has git lines is treated section by section, and a section without a hunk goes
 * through normalize_diff once more. Tool calls get their empty presentation fields from their
 * input; fields already set are kept.
 */
#include "daemon/engine/presentation/items.hpp"

#include <vector>

#include "support/text.hpp"

namespace qz::item_presentation {

namespace it = protocol::items;

namespace {

constexpr std::string_view kGitLine = "diff --git ";
constexpr std::string_view kNoNewline = "\\ No newline at end of file";

bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string join(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Lines split at "\n"; a "\r" that ends a line goes with its line break, the last line keeps its own.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // Empty text gives one empty line, so the result always has at least one element.
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
}

// The result goes behind `a/` and `b/`, so leading slashes are dropped: `/src/x.c` gives
// `src/x.c`, and a path that is empty or only slashes gives `file`.
std::string display_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string("file") : std::string(path);
}

std::string git_line(const std::string& path) { return "diff --git a/" + path + " b/" + path; }

bool has_hunk(const std::vector<std::string>& lines, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (starts(lines[i], "@@")) return true;
  return false;
}

void normalize_git_sections(it::UnifiedDiff& diff, const std::vector<std::string>& lines, std::string_view path) {
  std::vector<std::vector<std::string>> sections;
  for (const auto& line : lines) {
    // Lines before the first git line open a section of their own, so none is lost.
    if (starts(line, kGitLine) || sections.empty()) sections.emplace_back();
    sections.back().push_back(line);
  }
  bool synthetic = diff.synthetic_hunks;
  std::vector<std::string> texts;
  texts.reserve(sections.size());
  for (const auto& section : sections) {
    std::string text = join(section);
    // Only a hunkless section whose second line is a `--- ` header is reworked; others, such as
    // one with just rename lines, keep their text.
    if (!has_hunk(section) && section.size() > 1) {
      std::string rest = join(section, 1);
      if (starts(rest, "--- ")) {
        it::UnifiedDiff sub{std::move(rest), false};
        // `rest` holds no git line, since each one opens its own section, so this call cannot come
        // back into this function.
        normalize_diff(sub, path);
        if (starts(sub.unified, kGitLine)) {
          auto nl = sub.unified.find('\n');
          // The section's own first line stays and the git line that normalize_diff made is cut
          // off, or the file would be announced twice.
          text = section.front() + "\n" + (nl == std::string::npos ? std::string() : sub.unified.substr(nl + 1));
          synthetic = synthetic || sub.synthetic_hunks;
        }
      }
    }
    texts.push_back(std::move(text));
  }
  diff.unified = join(texts);
  diff.synthetic_hunks = synthetic;
}

// All three lines are required because a removed line whose text starts with `-- ` also reads `---
// `.
bool triple_at(const std::vector<std::string>& lines, std::size_t i) {
  return i + 2 < lines.size() && starts(lines[i], "--- ") && starts(lines[i + 1], "+++ ") && starts(lines[i + 2], "@@");
}

}  // namespace

// The path named by a `--- ` or `+++ ` line: `--- a/src/x.c` gives `src/x.c`, with or without a
// tab and a time stamp after it. `/dev/null` gives none, so the callers turn to the other header
// and then to the item's path.
std::optional<std::string> header_path(std::string_view line) {
  if (line.size() < 4) return std::nullopt;
  // A UTF-8 continuation byte here means that the cut after four bytes would split a character.
  if (line.size() > 4 && (static_cast<unsigned char>(line[4]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view rest = line.substr(4);
  if (auto tab = rest.find('\t'); tab != std::string_view::npos) rest = rest.substr(0, tab);
  rest = text::trim(rest);
  if (rest.empty() || rest == "/dev/null") return std::nullopt;
  if (rest.size() >= 2 && (starts(rest, "a/") || starts(rest, "b/"))) rest.remove_prefix(2);
  return std::string(rest);
}

void normalize_diff(it::UnifiedDiff& diff, std::string_view path) {
  std::string_view t = diff.unified;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  // Blank text is left exactly as it came.
  if (text::trim(t).empty()) return;
  const auto lines = split_lines(t);

  // This comes first so that text normalized before does not get a second git line.
  for (const auto& line : lines)
    if (starts(line, kGitLine)) return normalize_git_sections(diff, lines, path);

  bool any_triple = false;
  for (std::size_t i = 0; i < lines.size() && !any_triple; ++i) any_triple = triple_at(lines, i);
  if (any_triple) {
    std::vector<std::string> out;
    out.reserve(lines.size() + 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each file's headers get their own git line, so a diff of several files stays divided.
      if (triple_at(lines, i)) {
        auto p = header_path(lines[i]);
        if (!p) p = header_path(lines[i + 1]);
        out.push_back(git_line(p ? *p : display_path(path)));
      }
      out.push_back(lines[i]);
    }
    diff.unified = join(out);
    return;
  }

  std::vector<std::string> out;
  std::size_t body_from = 0;
  std::string file;
  if (lines.size() >= 2 && starts(lines[0], "--- ") && starts(lines[1], "+++ ")) {
    auto p = header_path(lines[0]);
    if (!p) p = header_path(lines[1]);
    file = p ? *p : display_path(path);
    out.push_back(git_line(file));
    out.push_back(lines[0]);
    out.push_back(lines[1]);
    body_from = 2;
  } else {
    file = display_path(path);
    out.push_back(git_line(file));
    out.push_back("--- a/" + file);
    out.push_back("+++ b/" + file);
  }
  if (body_from < lines.size()) {
    if (has_hunk(lines, body_from)) {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(body_from), lines.end());
    } else {
      std::vector<std::string> body;
      body.reserve(lines.size() - body_from);
      std::size_t old_count = 0, new_count = 0;
      for (std::size_t i = body_from; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // An unmarked line becomes context, as a hunk's lines need a marker: `foo` turns into `
        // foo` and counts on both sides.
        bool kept = starts(line, " ") || starts(line, "+") || starts(line, "-") || line == kNoNewline;
        body.push_back(kept ? line : " " + line);
        const auto& b = body.back();
        if (!starts(b, "+") && !starts(b, "\\")) ++old_count;
        if (!starts(b, "-") && !starts(b, "\\")) ++new_count;
      }
      // The body ` foo`, `-bar`, `+baz`, `+qux` has 2 old and 3 new lines and gives `@@ -1,2 +1,3
      // @@`. A side without lines starts at 0: two added lines alone give `@@ -0,0 +1,2 @@`.
      out.push_back("@@ -" + std::to_string(old_count > 0 ? 1 : 0) + "," + std::to_string(old_count) + " +" +
                    std::to_string(new_count > 0 ? 1 : 0) + "," + std::to_string(new_count) + " @@");
      out.insert(out.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
      diff.synthetic_hunks = true;
    }
  }
  diff.unified = join(out);
}

// The first key, in the given order, whose value is a string with more than white space wins, and
// its text is returned untrimmed. Missing keys and other types are passed over.
std::optional<std::string> string(const json::Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto found = value.find(std::string(key));
    if (found == value.end() || !found->is_string()) continue;
    const auto& s = found->get_ref<const std::string&>();
    if (!text::trim(s).empty()) return s;
  }
  return std::nullopt;
}

void normalize_item(it::ItemPayload& item) {
  if (auto* change = std::get_if<it::FileChange>(&item)) {
    normalize_diff(change->diff, change->path);
    return;
  }
  auto* call = std::get_if<it::ToolCall>(&item);
  if (call == nullptr) return;
  // A tool call leaves with a presentation even when its input fills no field.
  if (!call->presentation) call->presentation.emplace();
  auto& p = *call->presentation;
  const auto& input = call->input;
  auto fill = [&](std::optional<std::string>& field, std::initializer_list<std::string_view> keys) {
    if (!field) field = string(input, keys);
  };
  fill(p.path, {"file_path", "filePath", "path", "filename"});
  fill(p.query, {"query", "pattern"});
  fill(p.url, {"url"});
  fill(p.command, {"command", "cmd"});
  fill(p.agent_type, {"subagent_type", "agent_type"});
  if (!p.task_label) {
    p.task_label = string(input, {"description", "task_name"});
    // Needs agent_type filled above: a task without a description is labelled by its agent.
    if (!p.task_label) p.task_label = p.agent_type;
  }
  fill(p.prompt, {"prompt", "message"});
  // Only the kind `other` is changed, so a more specific kind stays.
  if (call->kind == it::ToolKind::other && p.agent_type) call->kind = it::ToolKind::task;
}

}  // namespace qz::item_presentation
