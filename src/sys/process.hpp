#pragma once
// Process groups, named signals, detached spawning, the open-file limit and command fingerprints.
// Nothing is logged here. kill_group blocks for up to its grace and must not run on an event-loop worker;
// the others make short system calls only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "sys/reaper.hpp"

namespace qz::sys {

// The command line of a process, its arguments joined by spaces and trimmed; absent when the process does
// not exist or shows no command line.
std::optional<std::string> command_line(int pid);

// The platform's number of an SSH-style signal name ("TERM", "USR1", ...; exact case, no SIG prefix).
std::optional<int> signal_number(std::string_view name);

// Sends the named signal to process group `pgid`: false (nothing sent) for an unknown name, and for a
// pgid of 1 or less, which would reach our own group or every process of the user.
bool signal_group_by_name(int pgid, std::string_view name);

struct Spawned {
  std::uint32_t pid = 0;
  std::string method;  // always "setsid"
};

// Starts `program` (looked up on PATH) in a new session and process group with standard input from the
// null device and both output streams appended to `log` (created 0600). The daemon's environment is
// inherited with `env` set over it in order. `reaper` reaps the child once it exits.
Result<Spawned> spawn_in_new_session(Reaper& reaper, const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::filesystem::path& log);

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The system calls behind raise_open_file_limit, replaceable in tests.
struct FileLimitOps {
  std::function<std::optional<FileLimit>()> get;
  std::function<bool(FileLimit)> set;
};
FileLimitOps system_file_limit_ops();

// Raises the soft open-file limit towards min(hard, 1,048,576), else 65,536, else 10,240; answers
// (before, after) when it was raised. The hard limit is never changed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> raise_open_file_limit(
    const FileLimitOps& ops = system_file_limit_ops());

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the text with its white-space runs folded to one
// space and trimmed.
std::string hash_normalized(std::string_view text);

// hash_normalized of the program and its arguments joined by spaces (invalid UTF-8 replaced).
std::string hash_argv(std::string_view program, const std::vector<std::string>& args);

struct KillTiming {
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds poll{100};
};

// SIGTERM to the group, then SIGKILL when it is still there after the grace. A pgid of 1 or less is left
// alone.
void kill_group(int pgid, KillTiming timing = {});

}  // namespace qz::sys
