#pragma once
// Read-only questions about a checkout's remote side: which remote, on which code host, which branch and
// upstream, how far ahead, which commits a pull request would carry, and the web link that opens one.
// Every query runs git without a time limit and blocks while it runs (blocking pool or a thread of the
// caller's). None of them fails: a git that cannot run, a folder that is not a repository, a missing remote
// or upstream, or a detached HEAD all answer none or nothing. Caller-supplied names and bases that begin
// with "-" are refused before git runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.hpp"

namespace qz::core::git {

enum class ForgeKind { github, gitlab, other };
QZ_JSON_ENUM(ForgeKind, github, gitlab, other)

struct Remote {
  std::optional<std::string> host;  // ASCII lower case, without user and port
  std::optional<std::string> path;  // "owner/repo" or "group/sub/repo"; only with at least one "/"
  ForgeKind kind = ForgeKind::other;
  bool operator==(const Remote&) const = default;
};

inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGitlabHost = "gitlab.com";

// "origin" when there is one, else the only remote, else none.
std::optional<std::string> remote_name(const std::filesystem::path& dir);
std::optional<std::string> remote_url(const std::filesystem::path& dir, std::string_view name);
// None on a detached HEAD.
std::optional<std::string> current_branch(const std::filesystem::path& dir);
// "remote/branch" as git prints it.
std::optional<std::string> upstream(const std::filesystem::path& dir);
// Commits on HEAD that `base` lacks; none when git does not know the base.
std::optional<std::uint32_t> ahead_of(const std::filesystem::path& dir, std::string_view base);
// Subjects of the commits on HEAD that `base` lacks, oldest first, empty subjects left out.
std::vector<std::string> subjects_since(const std::filesystem::path& dir, std::string_view base);

// A remote address (URL with scheme ssh, git, http, https or git+ssh, or scp-like "user@host:path") taken
// apart; local paths and other forms give the empty remote.
Remote parse_remote(std::string_view address);
// The page that opens a pull request (GitHub) or merge request (GitLab) of `branch` into `base`; a leading
// "origin/" of the base is dropped.
std::optional<std::string> compare_url(const Remote& remote, std::string_view base, std::string_view branch);

}  // namespace qz::core::git
