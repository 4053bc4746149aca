#pragma once
// Git commands that write on the user's behalf (staging, committing, pushing) run unattended and bounded:
// no prompt, editor or terminal can hold them up, and a run that overruns its limit is stopped with its
// whole process group (ssh and credential helpers included). Blocks the calling thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "sys/command.hpp"

namespace qz::core::git {

struct Output {
  std::string stdout_text;  // lossy UTF-8, not trimmed
  std::string stderr_text;
  bool success = false;  // exited with status 0
};

inline constexpr std::chrono::seconds kWriteLimit{300};

// worktree::git_cmd with GIT_TERMINAL_PROMPT=0, empty GIT_ASKPASS and SSH_ASKPASS, GIT_EDITOR=":",
// NO_COLOR=1, in a session of its own.
sys::Command git_write_cmd(const std::filesystem::path& dir);

// Errors: "spawning git: ...", "waiting on git: ...", or "git didn't finish within 300 s and was stopped."
// (kind timeout) once the group was killed. A non-zero exit is an Output with success false.
Result<Output> run_bounded(const sys::Command& cmd, const std::optional<std::string>& input = std::nullopt,
                           std::chrono::milliseconds limit = kWriteLimit);

// The two texts trimmed, joined by one line feed when both are non-empty.
std::string combined(const Output& out);

}  // namespace qz::core::git
