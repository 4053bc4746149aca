#pragma once
// Checkpoints of a chat's workspace: snapshots taken under a label (the ACP adapter uses the turn id)
// into a private bare repository, and restores that never destroy what a snapshot did not cover.
//
//   if (Checkpoints::available()) {
//     auto opened = co_await Checkpoints::open(session_dir / "checkpoints.git", workspace);
//     ...
//     auto taken = co_await checkpoints.snapshot(turn_id);   // before the turn
//     auto put_back = co_await checkpoints.restore(turn_id);  // on rewind
//   }
//
// A snapshot reads the workspace into the store's index, then writes the tree, commit, uncovered record
// and refs; when the workspace and the store are provably as the last snapshot left them, it takes that
// snapshot's tree and record without asking git to read anything (memo.hpp).
//
// Errors are meant for the user (message with its chain of causes); none of them should fail the chat.
// Opening, snapshots and restores of one store run one at a time (an async lock per repository); the
// git and file work runs on the blocking pool, and a snapshot or restore goes on to its end even when its
// caller stops waiting.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "adapters/checkpoint/store.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::checkpoint {

struct Checkpoints {
  std::shared_ptr<const Store> store;
  // Owns the tasks that hold the store's lock (shared by copies): when the last copy goes they are aborted,
  // while work already on the blocking pool still ends before the lock is released.
  std::shared_ptr<rt::TaskGroup> tasks = std::make_shared<rt::TaskGroup>();
  // How long before a snapshot the work tree's times must lie for a later snapshot to trust them
  // (witness.hpp): more than any local file system's time step.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);

  // Whether the host's git (2.32 or later) can serve checkpoints; probed once per process, blocking the
  // first caller while `git --version` runs.
  static bool available();

  // Creates the repository on first use and refreshes it on every later opening. Refuses a workspace that
  // is the file-system root, is or contains the home directory, or contains the store.
  static rt::awaitable<Result<Checkpoints>> open(std::filesystem::path store_path, std::filesystem::path workspace);

  // Records the workspace under the label ([A-Za-z0-9._-], e.g. "t-<uuid>"), replacing an earlier one.
  rt::awaitable<Result<void>> snapshot(std::string label) const;
  // Puts the workspace back to the label's snapshot, after saving the current state under
  // "refs/qz/pre-restore/<label>".
  rt::awaitable<Result<void>> restore(std::string label) const;

  // Runs `op` on the blocking pool in a task of its own that holds the store's lock and first clears a
  // stale index.lock; the lock is released when `op` ends, also when the caller stopped waiting.
  rt::awaitable<Result<void>> exclusive(std::function<Result<void>(const Store&)> op) const;
};

// The version check on given output of `git --version`: true or false, or none when it is not recognised.
std::optional<bool> git_version_supported(std::string_view version_output);
// The check itself with a given program (Checkpoints::available uses the git program): false when it
// cannot run or fails; unrecognised output is logged.
bool probe_git_version(const std::string& program);

}  // namespace qz::adapters::checkpoint
