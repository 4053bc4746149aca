#pragma once
// The daemon's database `qz.sqlite3`: one SQLite connection behind one mutex, with the schema migrations
// applied at opening and one method per row operation.
//
// Locking rule: every operation takes the handle's mutex before its first statement and holds it until its
// result is complete (across every statement of a multi-statement operation). The mutex is not re-entrant:
// an operation never calls another operation of Db.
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

  // ---- review drafts, review chats, review deliveries ----
  // A chat's drafts by creation time, then id; with pending_only, only those no delivery has claimed.
  Result<std::vector<protocol::review::ReviewComment>> review_drafts(std::string_view session_id, bool pending_only);
  // A new draft, pending; an id already used fails.
  Result<void> add_review_draft(const protocol::review::ReviewComment& draft);
  Result<bool> delete_review_draft(std::string_view id);
  // Linking a chat again replaces its origin and time.
  Result<void> add_review_chat(std::string_view session_id, std::string_view origin_session_id, std::int64_t created_at);
  // (review chat's session id, creation time), oldest first.
  Result<std::vector<std::pair<std::string, std::int64_t>>> review_chats_of(std::string_view origin_session_id);
  Result<std::optional<std::pair<std::string, std::int64_t>>> review_origin_of(std::string_view session_id);
  Result<std::optional<ReviewDelivery>> review_delivery(std::string_view session_id, std::string_view id);
  // Creates the delivery and claims the listed pending drafts of the chat, all or nothing.
  Result<void> claim_review_delivery(std::string_view session_id, std::string_view id, std::uint64_t watermark,
                                     std::string_view content, const std::vector<std::string>& draft_ids);
  // Stores the result (as compact JSON) once; a second accept is refused.
  Result<void> accept_review_delivery(std::string_view session_id, std::string_view id,
                                      const protocol::review::ReviewSendResult& result);
  // Deletes the claimed drafts and raises the chat's reviewed_seq to the watermark; returns the chat's
  // reviewed_seq afterwards. Finishing a completed delivery again changes nothing.
  Result<std::optional<std::int64_t>> finish_review_delivery(std::string_view session_id, std::string_view id);
  // Drops a claimed (not accepted) delivery; its drafts are pending again.
  Result<void> release_review_delivery(std::string_view session_id, std::string_view id);
  // Accepted deliveries not yet finished, oldest first.
  Result<std::vector<std::string>> unfinished_review_deliveries(std::string_view session_id);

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

  // ---- agent processes and settings ----
  Result<std::vector<ProcessRow>> list_processes();
  Result<void> record_process(std::string_view session_id, std::int32_t pid, std::int32_t pgid,
                              std::string_view argv_hash, std::int64_t started_at);
  Result<void> remove_process(std::string_view session_id);
  Result<void> remove_process_if_pid(std::string_view session_id, std::int32_t pid);
  Result<std::optional<std::string>> get_setting(std::string_view key);
  Result<void> set_setting(std::string_view key, std::string_view value);

  // ---- collaboration messages (collab_store.cpp; records in collab_store.hpp) ----
  // Each is one hold of the mutex; the multi-statement ones run in one transaction, so a failure leaves no
  // trace. Every move renews the row's change number (one sequence over the whole table) and raises
  // notify_pending when the row names a machine to notify.
  Result<std::optional<collab_store::MessageRow>> get_message(std::string_view id);
  // By sender key and request id, or by message id.
  Result<std::optional<collab_store::MessageRow>> find_message(std::string_view sender_key, std::string_view request_id,
                                                               std::optional<std::string_view> id);
  Result<std::uint64_t> queued_count(std::string_view recipient_session);
  Result<std::vector<std::string>> recipients_with_queued();
  // Rows waiting to leave for another machine, oldest first.
  Result<std::vector<collab_store::MessageRow>> pending_outbox();
  // Rows whose latest change their notify_machine has not been told of, oldest change first.
  Result<std::vector<collab_store::MessageRow>> pending_notifications();
  // Taken by the recipient's wait and not acknowledged, in inbox order.
  Result<std::vector<collab_store::MessageRow>> unacked_wait_messages(std::string_view recipient_session);
  // The sender's own agent messages whose latest change it has not acknowledged, oldest change first.
  Result<std::vector<collab_store::MessageRow>> unacked_delivery_updates(std::string_view sender_session,
                                                                         std::int64_t limit);
  // Dedupe (sender key and request id, or id) first, then the cap on the recipient's queued messages; a new
  // row starts queued with the next inbox position of its recipient (never reused).
  Result<collab_store::Insert> insert_message(const collab_store::NewMessage& m, std::optional<std::uint64_t> cap);
  // The oldest `limit` queued messages of the recipient: to delivered with via "wait", else to submitting.
  Result<std::vector<collab_store::MessageRow>> claim_queued(std::string_view recipient_session, std::int64_t limit,
                                                             std::string_view via);
  // Every queued message of the recipient to failed.
  Result<std::vector<collab_store::MessageRow>> fail_queued(std::string_view recipient_session, std::string_view reason);
  // Marks the recipient's queued messages with the waiting reason; rows that carry it already are left out.
  Result<std::vector<collab_store::MessageRow>> set_queued_waiting(std::string_view recipient_session,
                                                                   collab_store::DeliveryWait waiting);
  // Start-up: every submitting message to uncertain.
  Result<std::vector<collab_store::MessageRow>> recover_submitting(std::string_view reason);
  // Start-up: every message a chat took through a wait and never acknowledged to uncertain, no longer to be
  // taken again (the chat's harness, and the cursor it held, went with the last daemon).
  Result<std::vector<collab_store::MessageRow>> recover_chat_waits(std::string_view reason);
  // The chat is archived or deleted: its queued messages fail; deleted also fails its own queued outbox rows
  // and blanks the text of every settled message it sent or received.
  Result<std::vector<collab_store::MessageRow>> recipient_gone(std::string_view session_id, std::string_view reason,
                                                               bool deleted);
  // Moves one message when its state is among `expected` (none: any); none when no row, not expected, or
  // nothing would change.
  Result<std::optional<collab_store::MessageRow>> set_message_state(
      std::string_view id, const std::optional<std::vector<collab_store::DeliveryState>>& expected,
      collab_store::DeliveryState state, std::optional<collab_store::DeliveryWait> waiting,
      std::optional<std::string_view> reason);
  Result<void> ack_wait_messages(std::string_view recipient_session, const std::vector<std::string>& ids);
  // Raises sender_acked_seq (never lowers it) on the sender's own messages.
  Result<void> ack_delivery_updates(std::string_view sender_session,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& acks);
  // Clears notify_pending only while the row is still at the change that was pushed.
  Result<void> clear_notification(std::string_view id, std::int64_t update_seq);
  // True when a row was added or removed.
  Result<bool> set_reception_paused(std::string_view session_id, bool paused);
  Result<std::vector<std::string>> paused_sessions();
  Result<void> upsert_external(std::string_view id, std::string_view title);
  Result<std::vector<std::pair<std::string, std::string>>> list_externals();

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
