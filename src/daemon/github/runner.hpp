#pragma once
// github/: the forge tools (issues, pull requests, sign-in) run for clients.
//
// The one way the forge tools (`gh`, `glab`) and git's remote lookup are run: argument vectors only (no
// shell), a fixed non-interactive environment, the null device as input, both output streams captured, the
// tool leading a process group of its own that is killed whole at the time limit. Also the rules that turn
// a tool's failure into the sentence a user reads.
//
// run_for and run are async: the child runs on the blocking pool, the caller's task only waits. No state.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/rt/types.hpp"

namespace qz::github {

// What a tool that ran to its end produced; both streams decoded lossily.
struct CliOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;  // exited normally with status 0
};

struct NotInstalled {};
struct TimedOut {};
struct RunFailed {
  std::string message;  // "could not run {program}: {system text}"
};
using CliError = std::variant<NotInstalled, TimedOut, RunFailed>;
using CliResult = std::variant<CliOutput, CliError>;

// A `gh` operation's failure: a sentence for the user; `not_found` when the thing asked for does not exist
// (answered -32001, else -32000).
struct GhError {
  std::string message;
  bool not_found = false;
  bool operator==(const GhError&) const = default;
};

// The time limits the tools get. Tests shorten them; nothing else changes them.
struct Limits {
  std::chrono::milliseconds run{std::chrono::seconds(20)};
  std::chrono::milliseconds pr_view{std::chrono::seconds(20)};
  std::chrono::milliseconds pr_create{std::chrono::seconds(120)};
};
Limits& limits();

// The monotonic clock of the login, pull-request and issue-list caches. Tests move it by hand.
using Now = std::chrono::steady_clock::time_point (*)();
Now& cache_clock();

// The variables every tool is run with, over the daemon's own environment.
const std::vector<std::pair<std::string, std::string>>& tool_env();

rt::awaitable<CliResult> run_for(std::string program, std::vector<std::string> args,
                                 std::optional<std::filesystem::path> folder, std::chrono::milliseconds limit);
// run_for with limits().run.
rt::awaitable<CliResult> run(std::string program, std::vector<std::string> args,
                             std::optional<std::filesystem::path> folder = std::nullopt);

std::string gh_run_error(const CliError& e);
bool is_auth_failure(std::string_view stderr_text);
// The first non-blank line, trimmed; "no error output" when there is none.
std::string first_line(std::string_view stderr_text);
GhError gh_failure(std::string_view stderr_text);
std::string cli_failure(std::string_view tool, std::string_view stderr_text);

inline constexpr std::string_view kGhNotInstalled =
    "gh isn't installed on this machine. Install the GitHub CLI and run `gh auth login` to see issues.";
inline constexpr std::string_view kGhTimedOut =
    "gh didn't answer within 20 s; check this machine's connection to GitHub.";
inline constexpr std::string_view kGhSignedOut =
    "gh isn't signed in on this machine. Run `gh auth login` in a terminal there.";

}  // namespace qz::github
