#pragma once
// Every git child of the checkpoint store: built isolated from the user's and the system's git
// configuration and from the daemon's own GIT_ variables, run to its end (no time limit) with standard
// input written while both outputs are read, and judged. Paths and outputs stay bytes. Every run blocks
// the calling thread: the store's operations run on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "sys/command.hpp"

namespace qz::adapters::checkpoint {

// Author and committer of every checkpoint commit.
inline constexpr std::string_view kAuthorName = "qz checkpoint";
inline constexpr std::string_view kAuthorEmail = "checkpoint@qz.invalid";

// The git program with the isolated environment: every inherited GIT_ variable dropped except
// GIT_EXEC_PATH, no system or global configuration, no prompt, literal pathspecs, a fixed author, and
// LC_ALL=C without LANGUAGE so that the texts we match in git's messages are English everywhere. No
// arguments and no working directory of its own.
sys::Command isolated_git();

// The exit status, standard output and standard error of a run, whatever its status. Errors (kind io,
// the system's text): git could not be started or awaited; or it exited with status 0 but did not take
// all of `input` (a status other than 0 is git's own failure, which counts instead). `input` absent:
// standard input is the null device; present (empty too): a pipe fed with it and closed.
Result<sys::Exited> output(const sys::Command& cmd, const std::optional<std::string>& input = std::nullopt);

// Standard output of a run that exited with status 0. Otherwise "spawning git {label}" over the system
// error, or git_failure.
Result<std::string> run(const sys::Command& cmd, const std::optional<std::string>& input, std::string_view label);

// "git {label} failed ({status}): {trimmed stderr}", without a cause.
Error git_failure(std::string_view label, const sys::Exited& done);
using sys::exit_status_text;

// Lossy UTF-8 with white space trimmed at both ends: for single-value outputs such as object ids.
std::string trimmed(std::string bytes);
// Pieces between NUL bytes, empty ones dropped.
std::vector<std::string> split_z(std::string_view bytes);
// Every item followed by one NUL byte.
std::string join_z(const std::vector<std::string>& items);

// The system's text for an OS error (kind io), without context.
Error os_error(int err);

// A value written quoted in a message: double quotes, backslash escapes.
std::string quoted_text(std::string_view bytes);
// A path as messages display it: plainly, invalid UTF-8 replaced.
std::string shown(const std::filesystem::path& path);

}  // namespace qz::adapters::checkpoint
