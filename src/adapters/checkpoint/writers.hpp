#pragma once
// What every snapshot ends with, done without starting a process for an unchanged workspace: the commit
// object and the refs are written by the daemon itself as git writes them (loose.hpp); what that leaves to
// git goes to long-lived git children of the store: `hash-object --stdin-paths` writes a commit object from
// a file that we write into git_dir first, and `update-ref --stdin` moves refs in one transaction per call.
// A child that answers anything but what is expected, or cannot be reached, is dropped and the call
// answers none: the caller then runs the one-shot git command, whose outcome (and error) is what counts.
// Crash safety: an object is written whole or not at all; refs are set by renaming locked files, the
// label last, and a transaction goes to git in one write, ending with "commit"; one whose input closes
// before that is aborted, so a daemon killed midway leaves the label as it was.
// Blocking: the blocking pool, under the store's lock (the mutex only keeps a misuse from racing).

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/command.hpp"

namespace qz::adapters::checkpoint {

struct Store;

// The file in git_dir that holds the commit object being written.
inline constexpr std::string_view kCommitFile = "qz-commit-object";

class Writers {
 public:
  // The id of a new commit of `tree` with `message` and the optional parent, as commit-tree makes it.
  std::optional<std::string> commit(const Store& store, const std::string& tree, const std::string& message,
                                    const std::optional<std::string>& parent);
  // Whether all the refs were set in one transaction.
  bool update_refs(const Store& store, const std::vector<std::pair<std::string, std::string>>& refs);

 private:
  std::mutex m_;
  std::optional<sys::PipedChild> hash_, refs_;
};

// The bytes of that commit object, dated `when` in the local time zone.
std::string commit_object(const std::string& tree, const std::string& message, const std::optional<std::string>& parent,
                          std::time_t when);

}  // namespace qz::adapters::checkpoint
