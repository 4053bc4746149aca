#pragma once
// Copy-on-write clones of folder trees, and the git program every git run uses.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "sys/run.hpp"

namespace qz::sys {

// Runs an outside program to completion (run_captured unless a test replaces it).
using Runner = std::function<Result<Captured>(const std::string& program, const std::vector<std::string>& args)>;

// Clones `from` to `to` with `cp --reflink=always -R --`. Every failure of cp (a file system without
// clone support, a missing source, a conflict) is the error text "copy-on-write clone not available here
// (<first line of cp's message>)"; cp that cannot start gives "cp: <OS message>". No plain-copy fallback.
Result<void> clone_tree(const std::filesystem::path& from, const std::filesystem::path& to, const Runner& run = {});

// The git program: "git" (whose file the spawners find along PATH once, sys/program_path.hpp), or on Apple
// systems whose first git on PATH is /usr/bin/git, the developer tools' git that `xcrun --find git` names.
// Computed once per process.
const std::string& git_program();

// git_program's computation on given inputs: the PATH value (absent when unset), whether the xcrun branch
// applies, and how to run xcrun.
std::string find_git_program(const std::optional<std::string>& path_env, bool apple, const Runner& run);

}  // namespace qz::sys
