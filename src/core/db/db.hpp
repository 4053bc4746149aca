#pragma once
// The daemon's database `qz.sqlite3`: one SQLite connection behind one mutex, with the schema migrations
// applied at opening. Each owner works on the rows it owns through its own store over this connection
// (store.hpp): tasks.hpp, push.hpp, collab_store.hpp, review.hpp, settings.hpp; the chats' rows (sessions,
// usage, workspaces, processes) are still operations of Db, one method per row operation.
//
// Locking rule: every operation takes the handle's mutex before its first statement and holds it until its
// result is complete (across every statement of a multi-statement operation). The mutex is shared with
// every store of the handle and is not re-entrant: an operation never calls another operation of Db or of a
// store.
//
// Threads: every call blocks, open included. An operation waits on the handle's mutex while another thread's
// operation runs, then inside SQLite on the disk and, while another connection to the file (the other
// process or handle) holds the write lock, up to the 5000 ms busy timeout; open also creates folders and
// files, may wait the same way on a second opener, and applies the migrations. Any thread may call any
// operation on a shared handle, but never an event-loop worker of the runtime: async code runs them on the
// blocking pool (rt::spawn_blocking). Dropping the last holder closes the connection on that thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/db/collab_store.hpp"
#include "core/db/rows.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/usage.hpp"
#include "protocol/ids.hpp"
#include "protocol/review.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"

namespace qz::protocol::session {
struct SessionMeta;
}

namespace qz::core::db {

// The session columns that set_session_column may set, each for its own engine operation.
enum class SessionColumn { hidden_at, pinned_at, last_seen_seq, reviewed_seq };

class Db {
 public:
  // Opens or creates the file (creating missing parent folders), sets a 5000 ms busy timeout, WAL and
  // synchronous NORMAL, and applies the migrations the file has not recorded. The file, its -wal, -shm and
  // -journal files are 0600 and new folders 0700, whatever the umask. Several processes may open one file
  // at once: each migration is applied exactly once.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);
  // The same with another busy timeout, so tests can outwait a held lock without waiting seconds.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // ---- sessions ----
  // Reads join the workspace row: a session whose workspace row is gone is invisible.
  Result<std::optional<protocol::session::SessionMeta>> get_session(std::string_view id);
  // Every session, oldest first.
  Result<std::vector<protocol::session::SessionMeta>> list_sessions();
  // Writes the workspace row, then the session row; an existing row keeps its harness session id, parent,
  // creation time and the columns set by their own operations.
  Result<void> upsert_session(const protocol::session::SessionMeta& meta);
  // upsert_session for each, in one transaction: all are written or none.
  Result<void> upsert_sessions(const std::vector<protocol::session::SessionMeta>& metas);
  // The same for records that stay where they are.
  Result<void> upsert_each(std::span<const protocol::session::SessionMeta* const> metas);
  // Sets the ten columns that follow the record; true when a row changed.
  Result<bool> update_session(const protocol::session::SessionMeta& meta);
  // Deletes the session with its process, approval, review draft, review delivery and usage baseline rows.
  Result<void> delete_session(std::string_view id);
  Result<bool> set_session_column(SessionColumn column, std::string_view id, std::optional<std::int64_t> value);
  Result<bool> set_session_account(std::string_view id, std::optional<std::string_view> account);
  Result<std::optional<std::string>> get_harness_session_id(std::string_view id);
  // Fails when no row has that id.
  Result<void> set_harness_session_id(std::string_view id, std::string_view harness_session_id);
  Result<bool> set_session_limit_wait(std::string_view id, const std::optional<protocol::usage::LimitWait>& wait);

  // ---- usage ----
  // Stores the increment of a chat's cumulative snapshot over its baseline and moves the baseline;
  // returns the stored increment, or none when it was not worth a row.
  Result<std::optional<UsageTotals>> record_usage(std::string_view session_id, std::string_view agent_id,
                                                  std::string_view project, std::optional<std::string_view> model,
                                                  std::int64_t ts, const UsageTotals& snapshot);
  // Deletes samples older than the cut-off (a sample at the cut-off stays); the number deleted.
  Result<std::uint64_t> prune_usage(std::int64_t cutoff);
  // Sums the samples with from <= ts < to into one row per group, most tokens first. A day starts at local
  // midnight, local time being UTC plus utc_offset_min (the caller checks its range). Without any group the
  // whole range is one row, also when it holds no sample.
  Result<std::vector<protocol::usage::UsageRow>> usage_summary(std::int64_t from, std::int64_t to,
                                                               const std::vector<protocol::usage::UsageGroup>& group_by,
                                                               std::int32_t utc_offset_min);
  // The sum of every sample, per chat that has one.
  Result<std::map<std::string, UsageTotals>> usage_by_session();

  // ---- workspaces, worktrees, port blocks ----
  Result<std::vector<WorkspaceRow>> list_workspaces();
  Result<WorkspaceRow> upsert_workspace(std::string_view id, std::string_view host_id, std::string_view path);
  Result<void> set_workspace_label(std::string_view id, std::optional<std::string_view> label);
  Result<void> set_workspace_hidden_at(std::string_view id, std::optional<std::int64_t> hidden_at);
  Result<std::optional<std::string>> workspace_worktree_choice(std::string_view id);
  Result<void> set_workspace_worktree_choice(std::string_view id, std::string_view choice);
  Result<void> upsert_worktree(std::string_view workspace_id, const WorktreeFields& worktree);
  Result<void> delete_worktree(std::string_view path);
  Result<std::vector<PortBlock>> port_blocks();
  Result<void> set_port_block(std::string_view path, std::uint16_t base, std::uint16_t size);
  Result<void> delete_port_block(std::string_view path);

  // ---- agent processes ----
  Result<std::vector<ProcessRow>> list_processes();
  Result<void> record_process(std::string_view session_id, std::int32_t pid, std::int32_t pgid,
                              std::string_view argv_hash, std::int64_t started_at);
  Result<void> remove_process(std::string_view session_id);
  Result<void> remove_process_if_pid(std::string_view session_id, std::int32_t pid);

 private:
  friend class Store;
  explicit Db(sql::Connection conn) : conn_(std::move(conn)) {}
  // Workspace id -> the host and path its row was last given in the open transaction.
  using WrittenWorkspaces = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
  // upsert_session's statements; mu_ is held. With `written`, a workspace row already given the same values
  // in this transaction is not written again.
  Result<void> upsert_session_locked(const protocol::session::SessionMeta& meta, WrittenWorkspaces* written = nullptr);

  std::mutex mu_;
  sql::Connection conn_;
};

// Applies the migrations that the connection's file has not recorded (called by Db::open).
Result<void> run_migrations(sql::Connection& conn);

}  // namespace qz::core::db
