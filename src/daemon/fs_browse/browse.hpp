#pragma once
// fs_browse/: the folder picker's view of this machine.
//
// The folder picker's view of this machine: one folder's sub-folders, and one new folder made inside an
// existing one. Both block on the file system (a status call per entry) and keep no state: any thread may
// call them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::fs_browse {

struct FolderEntry {
  std::string name;
  std::string path;
};

// One folder's sub-folders; no parent for "/".
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FolderEntry> dirs;
};

// Failures: `refused` for what the file system refuses, `invalid_params` for a name that is not one entry.
// The sub-folders of `path` (absent or blank: $HOME, else "."), hidden entries left out, sorted by their
// lower-cased names. No "~" expansion: a client that means home sends nothing.
Result<FolderListing> list_dirs(const std::optional<std::string>& path);

// Creates exactly `parent`/`name` (no parents made) and answers its listing. A name that would name
// anything but one new entry of `parent` is refused before the file system is touched.
Result<FolderListing> make_dir(std::string_view parent, std::string_view name);

// The system's text for an OS error: "{strerror} (os error {n})".
std::string os_error_text(int err);

// A text as a quoted literal: \" \\ \t \r \n \0 escaped, other control characters as \u{hex}.
std::string quoted(std::string_view s);

}  // namespace qz::fs_browse
