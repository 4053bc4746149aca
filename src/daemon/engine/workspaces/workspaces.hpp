#pragma once
// The workspaces service: the folders chats run in, in the order they became known, their labels and
// hidden times, the key a client's folder is registered under, and the folders a chat's file references
// are checked against. Rows are written before the list changes, and the session-list version moves with
// the list (chat records carry their workspace's label and hidden time).
//
// Blocking: the calls that answer plainly read memory only, except where they say they block; the
// awaitable ones do their file and database work on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/workspaces.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/workspaces/workspace_list.hpp"
#include "daemon/file_references/references.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// The put-away rule against a workspace index already taken: the chat is hidden, or its workspace was
// hidden at or after the chat was made.
bool put_away_in(const protocol::session::SessionMeta& meta, const WorkspaceList::Index& index);

class Workspaces : public std::enable_shared_from_this<Workspaces> {
 public:
  // `worktrees_root`: where the daemon's worktrees live (a chat on a branch works in one of them).
  Workspaces(std::shared_ptr<core::db::WorkspaceStore> db, std::shared_ptr<subs::SubsRegistry> subs,
             std::filesystem::path worktrees_root);

  // Copies of the list, in its order.
  std::vector<WorkspaceInfo> list() const;
  WorkspaceList::Index index() const;
  // The chat's workspace record, or none.
  std::optional<WorkspaceInfo> of_chat(const protocol::session::SessionMeta& meta) const;
  // Whether the chat is put away: hidden, or in a workspace hidden at or after the chat was made.
  bool put_away(const protocol::session::SessionMeta& meta) const;
  // The listed folders, in list order.
  std::vector<std::string> paths() const;
  // The list itself (tests set entries through it).
  WorkspaceList& table() { return list_; }

  // Makes sure the chat's folder is listed, writing its row when it is new (a failed write is logged; the
  // entry is listed anyway). Blocks (database).
  void seed(const std::string& host_id, const std::string& path);
  // Appends the stored workspace rows not listed yet; a database failure leaves the list as it was and is
  // answered. Blocks (database).
  Result<void> load();
  // (key, folder) under which a client's folder is registered: "~" expanded; a folder already listed in
  // that form is kept, any other is canonicalised where it resolves. Adds nothing. Blocks (file system).
  std::pair<std::string, std::string> resolve_key(std::string_view path) const;
  // The folders the chat's file references are checked against. Blocks (file system, git).
  Result<file_references::ResolvedWorkspace> resolved_for(const SessionPtr& session) const;

  // Registers a folder (canonical where it resolves), with its label when given; refused for what is not a
  // directory. The row is written first, the list second.
  rt::awaitable<Result<WorkspaceInfo>> add(std::string path, std::optional<std::string> label);
  // Labels a folder's workspace (a blank label clears it), registering the folder when it is not yet.
  rt::awaitable<Result<WorkspaceInfo>> set_label(std::string path, std::optional<std::string> label);
  // Hides or shows a folder's workspace; hiding tells the observers (its chats' worktrees go back).
  rt::awaitable<Result<WorkspaceInfo>> set_hidden(std::string path, bool hidden,
                                                  std::optional<std::uint64_t> hidden_at);
  // Stores whether the folder's last new chat asked for a worktree (the next one's default); a failed write
  // is logged only.
  rt::awaitable<void> remember_worktree_choice(std::string host_id, std::string folder, bool worktree);

  // Told the key of each workspace just hidden, on the caller's task; it must not wait. Registered when
  // the engine is made, before anything is hidden.
  using HiddenObserver = std::function<void(const std::string& key)>;
  void on_hidden(HiddenObserver observer);

 private:
  Result<WorkspaceInfo> add_now(const std::string& path, const std::optional<std::string>& label);
  Result<WorkspaceInfo> set_label_now(const std::string& path, const std::optional<std::string>& label);
  Result<WorkspaceInfo> set_hidden_now(const std::string& path, bool hidden, std::optional<std::uint64_t> hidden_at);

  const std::shared_ptr<core::db::WorkspaceStore> db_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  const std::filesystem::path worktrees_root_;
  WorkspaceList list_;
  std::mutex observers_mutex_;
  std::vector<HiddenObserver> observers_;
};

}  // namespace qz::engine
