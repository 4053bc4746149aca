#pragma once
// The worktrees service: the git worktrees the daemon makes for chats (the store, rooted in the data dir's
// `worktrees/`), which chats work in which worktrees, the operations clients call on a project's worktrees,
// the worktree of a chat being made with its port block and setup, the teardown of a chat's own worktrees
// and their release once the chat is put away, the count of task setups in progress, and the forge work
// (commit, push, pull-request facts) clients ask of a checkout.
//
// The worktree gate guards no data: it keeps archive, delete, removal and the put-away release (exclusive)
// from overlapping chat creation, fork, making and merging (shared). Calls that answer plainly block (git,
// files, database): callers run them on the blocking pool; the awaitable ones do that themselves.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/sessions.hpp"
#include "core/db/workspaces.hpp"
#include "core/git/forge.hpp"
#include "core/worktree/manager.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "daemon/engine/neighbours/setups.hpp"
#include "daemon/engine/neighbours/terminals.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "daemon/engine/worktrees/hold.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "daemon/engine/worktrees/session_checkouts.hpp"
#include "daemon/engine/worktrees/setups.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class CreatedWorktree;
namespace provisional {
class Creation;
}

// Which chats worktree attribution considers.
enum class AttributionScope {
  Unarchived,     // every chat that is not archived, hidden or not
  VisibleOrBusy,  // unarchived chats that are not hidden, and hidden ones whose turn runs or waits for the user
  Hidden,         // hidden chats, archived or not
};

// A project's remembered choice: whether it is in a git repository, and whether worktrees were chosen.
struct WorktreeChoice {
  bool git = false;
  bool worktree = false;
};

// The branch a chat being made works on, and where a new branch starts.
struct WorktreeRequest {
  std::string branch;
  std::optional<std::string> base_ref;
};

// The worktree a chat being made works in: where it is, and what its setup runs with.
struct ChatWorktree {
  std::string path;
  std::string repo_root;
  ::qz::worktrees::Prepared prepared;
};

class Worktrees : public std::enable_shared_from_this<Worktrees> {
 public:
  // `data_dir/worktrees` exists already.
  // `db` holds the worktree and port-block rows; `stored_chats` answers which chats have a row.
  Worktrees(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::WorkspaceStore> db,
            std::shared_ptr<core::db::SessionStore> stored_chats, std::shared_ptr<SessionTable> table,
            std::shared_ptr<Workspaces> workspaces, std::shared_ptr<TerminalsPort> terminals);

  // The folder the store makes worktrees in, and the store.
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<::qz::worktrees::WorktreeStore>& store() const { return store_; }
  rt::RwLock& gate() { return gate_; }
  // Task setups in progress: raises the count by one and gives the shared counter, which a SetupDone lowers
  // again.
  SetupCounter setup_running();
  const SetupCounter& setup_counter() const { return setups_; }
  // What a chat's prompt waits for: the setup the store runs for it.
  std::shared_ptr<SetupWaits> setup_waits() const;

  // ---- a chat's checkouts

  // The folder the chat's harness works in: its workspace folder, or the worktree of its branch (reused, or
  // made and kept). Blocks (git).
  Result<CheckoutDirs> session_checkout(const protocol::session::SessionMeta& meta);
  // The checkouts the loaded chat worked in (NotFound with the id when it is not loaded). Blocks (git).
  Result<std::vector<checkouts::SessionCheckout>> session_checkouts(std::string_view session_id);
  // A chat being made on a branch of the repository at `repo`: the branch's worktree, reused or made (what
  // it is about to make noted in `record` first), its port block and environment. A worktree made here is
  // left in `fresh` for the caller to keep or undo. Refused when its setup runs a command while terminals
  // are off.
  rt::awaitable<Result<ChatWorktree>> prepare_chat_worktree(std::string repo, WorktreeRequest request,
                                                            std::shared_ptr<provisional::Creation> record,
                                                            std::shared_ptr<std::optional<CreatedWorktree>> fresh);
  // The chat's prompts wait for its worktree setup from now on; the hold, dropped unsettled, forgets it for
  // a chat `exists` no longer finds.
  ::qz::worktrees::SetupHold hold_setup(const std::string& session_id, ::qz::worktrees::ChatExists exists);
  // Chooses and records a port block for a worktree under the choosing lock.
  Result<std::uint16_t> reserve_port_block(const std::filesystem::path& worktree, std::uint32_t n,
                                           const sessions::BusyPorts& busy);

  // ---- attribution

  // The `path` texts of the given worktrees (all of one repository) that some chat in `scope` other than
  // `except` works in. An empty list runs no git. Blocks (git, database).
  Result<std::set<std::string>> session_worktrees(const std::vector<core::worktree::WorktreeInfo>& worktrees,
                                                  const std::optional<std::string>& except, AttributionScope scope);
  // The store's question "which unarchived chats other than this one use these worktrees", answered here.
  ::qz::worktrees::SessionUses worktree_users();

  // ---- the worktrees of registered projects. Removal expects the gate held exclusively, merging shared
  // (the awaitable forms take it).

  // The path expanded and in canonical form when it lies inside a registered workspace (or, when allowed,
  // the store's root); else InvalidParams naming the path as the caller sent it.
  Result<std::filesystem::path> require_known_path(std::string_view label, std::string_view path,
                                                   bool allow_store_root);
  // Every linked worktree of the project's repository; rows are recorded under the id of `workspace_path`.
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_list(std::string_view workspace_path);
  // A worktree's changes against its merge base with `base_ref`. The worktree lies in a workspace, in the
  // store's root, or among the worktrees a project lists.
  Result<std::vector<core::worktree::FileDiff>> worktree_diff(std::string_view worktree_path,
                                                              std::string_view base_ref);
  // Never fails: a failed read means no worktree choice.
  WorktreeChoice worktree_choice(std::string_view workspace_path);
  // Merges the branch into its base and refreshes the merged worktree's row; conflicts are an outcome.
  Result<core::worktree::MergeOutcome> worktree_merge(const std::filesystem::path& repo, std::string_view branch,
                                                      std::string_view base_ref);
  // The project's worktrees that no visible or busy chat works in: what a client may remove.
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_unattached(std::string_view workspace_path);
  // The project's worktrees that a hidden chat works in; none for a folder outside git (InvalidParams when
  // the folder is not a known one).
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_hidden(std::string_view workspace_path);
  // Tears down and removes a worktree no chat needs; a dirty one only with `force`.
  Result<void> worktree_remove(std::string_view workspace_path, std::string_view path, bool force);
  // The gated forms: making or reusing a branch's worktree and merging hold the gate shared, removal
  // exclusively; the git work runs on the blocking pool.
  rt::awaitable<Result<core::worktree::WorktreeInfo>> create_worktree(std::string workspace_path, std::string branch,
                                                                      std::optional<std::string> base_ref);
  rt::awaitable<Result<core::worktree::MergeOutcome>> merge_worktree(std::string workspace_path, std::string branch,
                                                                     std::string base_ref);
  rt::awaitable<Result<void>> remove_worktree(std::string workspace_path, std::string path, bool force);
  // The folder a chat's terminal opens in (its checkout; a chat with a branch may get its worktree made
  // here), or the message that refuses it: an unknown chat, a put-away one, a folder that cannot be prepared.
  std::variant<std::filesystem::path, std::string> chat_shell_dir(std::string_view session_id);

  // ---- the forge service's work (core/git/forge.hpp) for a client's checkout path, on the blocking pool

  rt::awaitable<core::git::ForgeOutcome<core::git::Committed>> git_commit(
      std::string path, std::string message, std::optional<std::vector<std::string>> files);
  rt::awaitable<core::git::ForgeOutcome<core::git::Pushed>> git_push(std::string path);
  // With the closing phrase of the linked issue of chat `session_id`, when that chat is loaded and has one.
  rt::awaitable<core::git::ForgeOutcome<core::git::ForgeFacts>> forge_facts(std::string path,
                                                                            std::optional<std::string> session_id);
  // The folder a client's checkout path names, or the refusal.
  rt::awaitable<std::variant<std::filesystem::path, core::git::NotAFolder>> forge_checkout(std::string path);

  // ---- a chat's own worktrees

  // Removes the worktrees the chat owns (its branch worktree, those its commands made) that no other chat
  // works in. A worktree with uncommitted changes stays, unless `put_away_release`: then the changes are
  // saved on a branch first. Never fails: each problem is logged and that worktree stays. Blocks (git and
  // the teardown command).
  void teardown_owned_worktrees(const protocol::session::SessionMeta& meta,
                                const std::optional<checkouts::SessionWork>& work, bool put_away_release);
  // Gives back a put-away chat's worktrees: ends its terminals, stops its harness if idle, then tears down
  // what it owns with uncommitted changes saved. A chat still at work keeps them. Never fails.
  rt::awaitable<void> release_put_away_worktrees(std::string session_id);
  // Start-up: one task releasing every put-away chat loaded, one after the other.
  void start_put_away_sweep();
  // After a workspace was hidden: one release task per chat loaded under that workspace key.
  void release_put_away_project(std::string workspace_key);
  // After a chat was hidden: its release task; the caller does not wait for it.
  void release_put_away_chat(std::string session_id);
  // Start-up, after the stored chats are loaded and before any client is served: undoes what creations cut
  // short by a kill made. Blocks (git, files, database).
  void sweep_provisional();
  // Daemon exit: the release tasks stop; later ones do not run.
  rt::awaitable<void> stop();

  const rt::Executor& executor() const { return ex_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<core::db::WorkspaceStore> db_;
  const std::shared_ptr<core::db::SessionStore> stored_chats_;
  const std::shared_ptr<SessionTable> table_;
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<TerminalsPort> terminals_;
  const std::filesystem::path root_;
  const std::shared_ptr<::qz::worktrees::WorktreeStore> store_;
  const SetupCounter setups_;
  rt::RwLock gate_;
  // Held while a worktree's port block is chosen (sessions::reserve_port_block): reading the recorded
  // blocks, choosing one and recording it form one step.
  std::mutex port_block_mutex_;
  // The start-up sweep and the releases after a hide. Loops hold the service weakly; one-shot releases hold
  // it while they run.
  rt::TaskGroup put_away_tasks_;
};

}  // namespace qz::engine
