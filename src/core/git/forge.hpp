#pragma once
// The git work clients ask of a checkout named by its path: commit, push, and the forge facts of where its
// work would go (its base, remote and branch, what a pull request would carry, whether the forge's tool is
// signed in, which the daemon asks the tool itself). A path that names no existing folder is refused before git runs. Every call blocks while git
// (or gh, glab) runs: the blocking pool, one call per request. No state, no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/git/commit.hpp"
#include "core/git/remote.hpp"
#include "protocol/issues.hpp"

namespace qz::core::git {

// Where a checkout's work would go.
struct Target {
  std::string base;  // a local branch, or one that begins with "origin/"
  Remote remote;
  std::optional<std::string> branch;  // none on a detached HEAD
};

struct Forge {
  Target target;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;  // commits the upstream lacks; none without an upstream
  std::vector<std::string> subjects;   // commits the base lacks, oldest first
};

// What a client is shown before it opens a pull request.
struct ForgeFacts {
  Forge forge;
  std::string cli;                         // the forge tool's state, filled in by the daemon's forge runner
  std::optional<std::string> compare_url;  // none on a detached HEAD or an unknown forge
  std::optional<std::string> closes;       // the closing phrase of the chat's linked issue
};

// A client's path ("~" expanded) that names no existing folder.
struct NotAFolder {
  std::string path;
};

template <class T>
using ForgeOutcome = std::variant<T, NotAFolder, GitFailure>;

// The folder a client's path names: a leading "~" is the home folder; a text holding a NUL byte names none
// (the system would read a shorter path).
std::variant<std::filesystem::path, NotAFolder> checkout_folder(std::string_view path);

// Only a base that cannot be found fails (its text as the message); a missing remote is the empty remote.
std::variant<Target, GitFailure> target(const std::filesystem::path& dir);
std::variant<Forge, GitFailure> forge(const std::filesystem::path& dir);

// The closing phrase of a pull request for a chat's linked issue, from a checkout whose remote has the
// owner/repo path `repo` (none when it has none).
std::optional<std::string> closes(const protocol::issues::IssueLink& link, const std::optional<std::string>& repo);

// The git methods' work, each from the client's path.
ForgeOutcome<Committed> commit_at(std::string_view path, const std::string& message,
                                  const std::optional<std::vector<std::string>>& files);
ForgeOutcome<Pushed> push_at(std::string_view path);
// `issue`: the linked issue of the chat the client asks for, if any.
ForgeOutcome<ForgeFacts> facts_at(std::string_view path, const std::optional<protocol::issues::IssueLink>& issue);

}  // namespace qz::core::git
