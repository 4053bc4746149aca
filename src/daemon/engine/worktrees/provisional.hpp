#pragma once
// What a chat creation makes before the chat has its row, written down first so that a daemon killed in the
// middle undoes it at its next start: the worktree it makes for the chat's branch (and the branch, when it
// makes that too) and the chat's folder. A chat's deletion writes one too, before its rows go: a daemon
// killed after that finishes it at its next start (the chat's own worktrees and its folder), and one killed
// before leaves the chat whole. One owner-only file per creation under `provisional/` in the data
// dir, synced before the thing it names is made and removed once the creation has ended either way.
// `worktree.create` writes one too: there the worktree is what was asked for and stays once git made it;
// only a branch it made whose worktree never came to be goes.
//
// Only what the creation itself made is ever undone: a worktree the store made for that branch that is
// clean and no chat works in, a branch still where the creation started it and checked out nowhere, the
// folder of a chat id without a row. A user's own worktrees and branches are never touched.
//
// Blocking: every call touches files, and the sweep runs git; run them on the blocking pool or at start-up.

#include <filesystem>
#include <optional>
#include <string>

#include "core/db/sessions.hpp"
#include "core/worktree/manager.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::engine {

class Worktrees;

namespace provisional {

struct Record {
  std::optional<std::string> session_id;  // once settled: the chat's folder may exist from then on
  std::optional<std::string> repo;        // the repository of a worktree about to be made for the chat
  std::optional<std::string> branch;
  std::optional<std::string> branch_start;  // the commit a branch the creation makes starts at
  bool keep_worktree = false;               // the worktree was asked for itself: it stays once it exists
  bool deleting = false;                    // a deletion of the chat: `repo` is its workspace
  bool operator==(const Record&) const = default;
};
QZ_JSON_RECORD(Record, (session_id, repo, branch, branch_start, keep_worktree, deleting),
               .omit_if_none("session_id", "repo", "branch", "branch_start")
                   .defaulted("keep_worktree", "deleting")
                   .omit_if_false("keep_worktree", "deleting"))

// The records of every creation running in this data dir, and of ones a killed daemon left.
std::filesystem::path folder(const std::filesystem::path& data_dir);

// One creation's record. Nothing is written until the first note.
class Creation {
 public:
  explicit Creation(const std::filesystem::path& data_dir);

  // Records the worktree about to be made for `branch` of `repo`, unless the store already holds one for
  // that branch (it is reused: nothing of it is the creation's). Runs git.
  Result<void> note_worktree(core::worktree::WorktreeManager& manager, const std::filesystem::path& repo,
                             const std::string& branch, const std::optional<std::string>& base);
  // For a worktree asked for itself (worktree.create): once made it stays, whatever becomes of the call.
  void keep_worktree() { record_.keep_worktree = true; }
  // Records the chat's id before its folder is made.
  Result<void> note_session(const std::string& session_id);
  // Records the deletion of a stored chat (its workspace and branch name its own worktree) before its rows
  // go.
  Result<void> note_deletion(const std::string& session_id, const std::string& workspace_path,
                             const std::optional<std::string>& branch);
  // The creation ended (installed, or undone): the record goes. A failure is logged; the next start then
  // finds the chat's row, or undoes again what is still there.
  void settle();

  const Record& record() const { return record_; }

 private:
  Result<void> write();

  std::filesystem::path file_;
  Record record_;
  bool written_ = false;
};

// Start-up, after the stored chats are loaded and before any client is served: undoes what each record
// names unless its chat has a row in `chats`, then drops the record. Never fails; each step is logged.
void sweep(Worktrees& worktrees, core::db::SessionStore& chats);

}  // namespace provisional
}  // namespace qz::engine
