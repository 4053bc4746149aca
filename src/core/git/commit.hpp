#pragma once
// Committing and pushing a checkout's work for the user. Failures are sentences written for the user, with
// git's own output kept apart as detail. The writing steps run bounded and unattended (no prompt, editor or
// hook); everything blocks the calling thread (the blocking pool, one call per request). No state, no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz::core::git {

struct Committed {
  std::string head;                   // the new commit's full id
  std::optional<std::string> branch;  // none on a detached HEAD
};

struct Pushed {
  std::string remote;
  std::string branch;
  std::string upstream;  // remote + "/" + branch
};

struct GitFailure {
  std::string message;  // one sentence for the user
  std::string detail;   // git's combined output, or empty when no git run finished
  bool operator==(const GitFailure&) const = default;
};

template <class T>
using GitOutcome = std::variant<T, GitFailure>;

// Stages the listed paths (or every change when the list is absent or empty) and commits with the trimmed
// message. A failure after staging leaves the index staged.
GitOutcome<Committed> commit(const std::filesystem::path& dir, const std::string& message,
                             const std::optional<std::vector<std::string>>& files);
// Pushes the current branch to the branch of the same name on its upstream's remote (or origin, or the only
// remote) and makes that its upstream.
GitOutcome<Pushed> push(const std::filesystem::path& dir);

}  // namespace qz::core::git
