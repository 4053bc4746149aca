/*
 * Commits or pushes a checkout by running git in steps and turning each failure into a sentence
 * for the user. Both operations resolve the folder first, then run their writing commands through
 * git_write_cmd and run_bounded. A run that could not finish gives its error text as the message;
 * one that exited with a failure is sorted by phrases found in its output, where the first match
 * decides. Nothing is rolled back when a later step fails.
 */
#include "core/git/commit.hpp"

#include <stdlib.h>
#include <string.h>

#include <cerrno>

#include "core/git/bounded.hpp"
#include "core/git/remote.hpp"
#include "core/worktree/git.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::git {

namespace fs = std::filesystem;

namespace {

GitFailure failure(std::string message, std::string detail = {}) {
  return GitFailure{std::move(message), std::move(detail)};
}

// The folder with every link resolved; later commands run there.
std::variant<fs::path, GitFailure> resolve_folder(const fs::path& dir) {
  // Given a null buffer, realpath allocates the result, which has to be freed here once copied.
  if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
    fs::path out(resolved);
    ::free(resolved);
    return out;
  }
  // Saved at once, since building the message below may overwrite errno.
  const int err = errno;
  char buf[256];
  // The returned pointer is used, not buf, because this form of strerror_r may return a fixed
  // string and leave buf untouched.
  return failure(text::lossy_utf8(dir.native()) + " isn't a folder on this machine (" +
                 strerror_r(err, buf, sizeof buf) + ").");
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

GitOutcome<Committed> commit(const fs::path& dir, const std::string& message,
                             const std::optional<std::vector<std::string>>& files) {
  // A view into `message`, checked before any git command so that an empty message stages nothing.
  const std::string_view msg = text::trim(message);
  if (msg.empty()) return failure("A commit needs a message.");
  auto resolved = resolve_folder(dir);
  if (auto* f = std::get_if<GitFailure>(&resolved)) return std::move(*f);
  const fs::path folder = std::get<fs::path>(std::move(resolved));

  sys::Command add = git_write_cmd(folder);
  add.args.push_back("add");
  if (files && !files->empty()) {
    // The list names files: "[ax].txt" is that file, not a pattern for a.txt and x.txt, and ":/" no path magic.
    add.env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
    add.args.push_back("--");
    for (const auto& p : *files) {
      // Every path is checked before git add starts, so one bad entry anywhere in the list leaves
      // the index as it was.
      if (p.empty()) return failure("An empty file path was given.");
      // git would read the path only up to the NUL: another file.
      if (sys::has_nul(p)) return failure("A file path holding a NUL byte was given.");
      add.args.push_back(p);
    }
  } else {
    add.args.push_back("--all");
  }
  auto staged = run_bounded(add);
  if (!staged.ok()) return failure(staged.error().to_string());
  if (!staged->success) return failure("git add failed.", combined(*staged));

  sys::Command commit_cmd = git_write_cmd(folder);
  // The message goes in on standard input, so its text is never read as an option and its length
  // is not bound by argument limits.
  commit_cmd.args.insert(commit_cmd.args.end(), {"commit", "--quiet", "-F", "-"});
  auto made = run_bounded(commit_cmd, std::string(msg));
  if (!made.ok()) return failure(made.error().to_string());
  if (!made->success) {
    std::string out = combined(*made);
    // Tested before the hook words, because the same output may list a file with "hook" in its
    // name.
    if (out.find("nothing to commit") != std::string::npos) return failure("Nothing to commit.", std::move(out));
    if (contains_any(out, {"hook", "pre-commit", "commit-msg"}))
      return failure("A commit hook refused this commit.", std::move(out));
    return failure("git commit failed.", std::move(out));
  }

  auto head = worktree::run(worktree::git_cmd(folder, {"rev-parse", "HEAD"}));
  // The commit already exists at this point; a failure here only means its id could not be read.
  if (!head.ok()) {
    const Error& e = head.error();
    return failure("reading the new commit: " + (e.contexts().empty() ? e.message() : e.contexts().front()));
  }
  return Committed{std::string(text::trim(*head)), current_branch(folder)};
}

GitOutcome<Pushed> push(const fs::path& dir) {
  auto resolved = resolve_folder(dir);
  if (auto* f = std::get_if<GitFailure>(&resolved)) return std::move(*f);
  const fs::path folder = std::get<fs::path>(std::move(resolved));

  auto branch = current_branch(folder);
  if (!branch) return failure("Nothing to push: HEAD is detached.");
  std::optional<std::string> remote;
  // The remote is the part before the first slash: "origin/feature/x" gives "origin". An upstream
  // without a slash names no remote, so the choice falls to remote_name.
  if (auto up = upstream(folder); up && up->find('/') != std::string::npos) remote = up->substr(0, up->find('/'));
  else remote = remote_name(folder);
  if (!remote) return failure("This repository has no remote to push to.");

  sys::Command cmd = git_write_cmd(folder);
  // HEAD pushes the checked-out branch under its own name, whatever the upstream's branch is
  // called: on "feature" tracking "origin/main", the push goes to "origin/feature".
  // --end-of-options keeps a remote name that starts with a dash from being read as an option.
  cmd.args.insert(cmd.args.end(), {"push", "--quiet", "--set-upstream", "--end-of-options", *remote, "HEAD"});
  auto pushed = run_bounded(cmd);
  if (!pushed.ok()) return failure(pushed.error().to_string());
  if (pushed->success) return Pushed{*remote, *branch, *remote + "/" + *branch};

  std::string out = combined(*pushed);
  // Only the matching uses the lower-case copy; the detail keeps git's output as written.
  const std::string lower = text::ascii_lower(out);
  if (contains_any(lower, {"could not read username", "authentication failed", "permission denied", "publickey"}))
    return failure("This machine has no credential for " + *remote + ". Sign in to git there.", std::move(out));
  if (contains_any(lower, {"rejected", "non-fast-forward"}))
    return failure("The remote has commits this branch doesn't. Pull first.", std::move(out));
  if (lower.find("hook") != std::string::npos) return failure("A push hook refused this push.", std::move(out));
  return failure("git push failed.", std::move(out));
}

}  // namespace qz::core::git
