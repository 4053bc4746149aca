#pragma once
// The base git command every git run of the daemon is built on, its plain run to completion, and the
// small checks and parsers the worktree manager shares with the checkout and setup code. Every call
// blocks while git runs; callers use the blocking pool or threads of their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "sys/command.hpp"

namespace qz::core::worktree {

// The git program, `dir` as working directory, and "-c core.fsmonitor=false -c core.hooksPath=/dev/null"
// so that no repository hook and no file-system monitor runs on our behalf. Reads never open a pager or
// prompt (stdin is the null device and GIT_TERMINAL_PROMPT is 0).
sys::Command git_cmd(const std::filesystem::path& dir);
sys::Command git_cmd(const std::filesystem::path& dir, std::vector<std::string> args);

// Runs to completion without a time limit: stdout (lossy UTF-8, not trimmed) on exit status 0, else an
// error whose message is the trimmed stderr. A start failure has the context "spawning git".
Result<std::string> run(const sys::Command& cmd);
// run() with stdout as git wrote it: file names that are not UTF-8 stay the names of their files.
Result<std::string> run_bytes(const sys::Command& cmd);
// The captured run, whatever its exit status; a start failure has the context `spawning`.
Result<sys::Exited> output(const sys::Command& cmd, std::string spawning,
                           const std::optional<std::string>& input = std::nullopt);

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);
// The realpath of a repository; context "resolving repo path {}".
Result<std::filesystem::path> canonicalize_repo(const std::filesystem::path& path);
// "refs/heads/x" -> "x"; anything else unchanged.
std::string_view short_branch_name(std::string_view name);

Result<void> validate_branch_name(const std::filesystem::path& repo, std::string_view branch);
Result<void> validate_base_ref(const std::filesystem::path& repo, std::string_view base);
Result<bool> ref_exists(const std::filesystem::path& repo, std::string_view full_ref);

struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> head;
  std::optional<std::string> branch;  // without "refs/heads/"
  bool prunable = false;
};
std::vector<RawWorktreeEntry> parse_worktree_list(std::string_view porcelain);
// The entry of such a listing that is `path`, the two compared normalized; none when git has no such worktree.
std::optional<RawWorktreeEntry> worktree_entry_at(std::string_view porcelain, const std::filesystem::path& path);

// The non-empty fields of git's NUL-separated output (`-z`), in order; they point into `text`.
std::vector<std::string_view> nul_fields(std::string_view text);

// "{pid}-{wall clock ns}-{process-wide counter}": differs between calls and processes.
std::string unique_suffix();

// A 0700 folder of our own in the temporary directory ("{prefix}-XXXXXX"), so no other user can read or swap
// what git writes there (a private index); removed with its contents when dropped. An empty path when it could
// not be made (errno tells why).
class PrivateTempDir {
 public:
  explicit PrivateTempDir(std::string_view prefix);
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes a worktree (forced) and deletes its folder when dropped; outcomes are ignored. It cannot be
// disarmed: make one only where the worktree must go in every case.
class TempWorktreeGuard {
 public:
  TempWorktreeGuard(std::filesystem::path repo, std::filesystem::path path)
      : repo_(std::move(repo)), path_(std::move(path)) {}
  TempWorktreeGuard(const TempWorktreeGuard&) = delete;
  TempWorktreeGuard& operator=(const TempWorktreeGuard&) = delete;
  ~TempWorktreeGuard();

 private:
  std::filesystem::path repo_, path_;
};

// Whether `inner` equals `outer` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Whether both name the same path, compared component by component (a trailing slash makes no difference).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qz::core::worktree
