#pragma once
// Unified diffs of file changes. `diff_text` is the one unified-diff writer of the daemon: every adapter
// writes its file-change diffs with it, so a diff reads the same whichever harness made the change. Claude
// Code's file tools carry their changes as tool inputs; the rest of this header turns those into diffs.
// Everything is pure apart from `read_existing_content`, which blocks on one file read.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace qz::adapters::agents::claude::map {

// The unified diff from `old_text` to `new_text` under the label "a/<path>" / "b/<path>" ("file" when the
// path is empty), with `context` unchanged lines around each change; empty when the texts hold the same
// lines (line endings and a final newline aside). Lines without an ending are written with "\n" and no
// "No newline at end of file" marker.
std::string diff_text(std::string_view old_text, std::string_view new_text, std::string_view path, std::size_t context);

// The raw edit, shown when its place in the file is unknown.
std::string fallback_edit_diff(std::string_view old_string, std::string_view new_string, std::string_view path);

struct LocatedEdit {
  std::string diff;
  std::string text;  // the current text after the edit (unchanged when the edit could not be placed)
};
// Replaces the first occurrence of `old_string` in `current` and diffs the result with three lines of
// context.
LocatedEdit located_edit_diff(std::string_view current, std::string_view old_string, std::string_view new_string,
                              std::string_view path);

// The file a tool call targets: `notebook_path` for "NotebookEdit", else `file_path`; empty when absent.
std::string file_change_path(std::string_view tool, const json::Value& input);

// The current text of the file an "Edit", "MultiEdit" or "Write" call targets (a relative path is taken
// under `cwd`); none for other tools and for anything but a readable regular file of valid UTF-8.
std::optional<std::string> read_existing_content(const std::filesystem::path& cwd, std::string_view tool,
                                                 const json::Value& input);

// The diff of one file-tool call against the file's current text; empty for other tools.
std::string file_change_diff(std::string_view tool, const json::Value& input,
                             const std::optional<std::string>& current);

}  // namespace qz::adapters::agents::claude::map
