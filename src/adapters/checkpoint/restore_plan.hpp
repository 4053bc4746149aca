#pragma once
// What a restore reads before it changes anything: the raw diff from the current tree to the checkpoint,
// and the plan that keeps whatever lies outside coverage in place, refusing when the check-out could only
// go ahead by destroying it. The plan reads the file system without following symbolic links. Blocking.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

struct RawDiff {
  std::vector<std::string> added;              // the checkpoint has them, the current state lacks them
  std::map<std::string, std::string> deleted;  // path -> "{source mode} {source id}"
};

// git diff-tree -r -z output; "truncated diff-tree output" when a header lacks its NUL.
Result<RawDiff> parse_raw_diff(std::string_view bytes);

// The added paths where something outside the current coverage lies now (left as it is), or a refusal.
Result<std::vector<std::string>> plan_restore(const std::filesystem::path& work_tree,
                                              const std::vector<std::string>& added,
                                              const std::map<std::string, std::string>& deleted);

// Refuses unless everything below `rel` (a directory the check-out would delete, under `top`) is a
// tracked file (one of `known`), a ".DS_Store" file or a directory made only of such.
Result<void> check_dir_entries(const std::filesystem::path& work_tree, const std::string& top, const std::string& rel,
                               const std::set<std::pair<std::uint64_t, std::uint64_t>>& known);

}  // namespace qz::adapters::checkpoint
