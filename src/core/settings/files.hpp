#pragma once
// What the settings and state files of the data dir share: replacing a file whole through a named
// temporary file, the system's text of an OS error, and keeping secrets out of reading failures.
//
// Blocking: every call that touches files runs on a plain thread or the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::core::settings {

struct ReplaceFailure {
  enum Step { write, rename } step = write;
  int os_error = 0;
};

// Writes `bytes` to `tmp` (created or truncated, mode 0600 whatever the umask), syncs it, and renames it
// over `target`: a reader sees the old content or the new one, never a part. On failure the temporary file
// is removed and the step that failed is told.
std::optional<ReplaceFailure> replace_private(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view bytes);

// Creates the data dir with its missing parents, then writes `bytes` to `file` in it through the owner-only
// writer. Failures carry "creating <dir>" or "writing <path>".
Result<void> write_in_data_dir(const std::filesystem::path& data_dir, std::string_view file, std::string_view bytes);

// The system's text of an errno value.
std::string os_text(int err);

// A reader's failure text with every double-quoted part replaced by "...": the reader quotes strings it
// found where it wanted something else, and in a file that holds a credential that string may be one.
std::string without_quoted(std::string message);

}  // namespace qz::core::settings
