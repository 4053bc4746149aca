#pragma once
// File checks of a snapshot: status reads only, except the readability check, which opens files. Blocking.

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace qz::adapters::checkpoint {

// A status read that failed with this error found nothing there ("not found" or "not a directory").
bool is_absence(int err);

// Of `paths` (relative to the work tree), those that git could not have read: status unreadable for
// another reason than absence, regular files that fail to open for reading, and special files. A vanished
// path is readable (git's --remove drops it). "readability check panicked: {}" when the check itself fails.
Result<std::vector<std::string>> unreadable_paths(const std::filesystem::path& work_tree,
                                                  const std::vector<std::string>& paths);

// Of `paths` (index entries), in order, those whose status can't be read for another reason than
// "not found" or "not a directory" (a parent without search permission).
std::vector<std::string> inaccessible_paths(const std::filesystem::path& work_tree,
                                            const std::vector<std::string>& paths);

}  // namespace qz::adapters::checkpoint
