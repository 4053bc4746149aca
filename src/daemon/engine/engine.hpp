#pragma once
// The engine: the one object of `qz serve` that owns every loaded chat. Every RPC handler, background loop
// and event pump reaches the chats through it.
//
// Locks. The engine's tables are parts that own their mutex (session_table.hpp, approval_book.hpp,
// workspace_list.hpp, limit_state.hpp); they and every part of a chat except the async locks hold ordinary
// mutexes for short copy-or-update sections, never across an await, an adapter call or a database
// call: readers copy what they need (a SessionMeta, a LiveAdapter) and work on the copy. Each chat has four
// async holds kept across waits (DaemonSession::hold_*):
//   turn     one turn at a time: a prompt or steer around its adapter call until the user's message is
//            logged; the event pump around each hand-over of a harness event to the hub;
//   events   the hub while it appends, applies and publishes one event; attach while it reads the log and
//            registers its subscription; fork;
//   live     bringing the harness up or down;
//   reviews  the chat's reviews.
// Where two are held: live before turn, turn before events; a chat's short locks in the order
// daemon_session.hpp gives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/adapter.hpp"
#include "core/db/db.hpp"
#include "core/db/usage.hpp"
#include "core/eventlog/log.hpp"
#include "core/git/forge.hpp"
#include "daemon/engine/approval_book.hpp"
#include "daemon/engine/attach.hpp"
#include "daemon/engine/daemon_session.hpp"
#include "daemon/engine/error.hpp"
#include "daemon/engine/limit_state.hpp"
#include "daemon/engine/limits.hpp"
#include "daemon/engine/link_tokens.hpp"
#include "daemon/engine/paging.hpp"
#include "daemon/engine/power.hpp"
#include "daemon/engine/reviews.hpp"
#include "daemon/engine/runtimes.hpp"
#include "daemon/engine/listed_row.hpp"
#include "daemon/engine/services.hpp"
#include "daemon/engine/session_table.hpp"
#include "daemon/engine/sessions.hpp"
#include "daemon/engine/workspace_list.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "daemon/engine/worktrees/session_checkouts.hpp"
#include "daemon/engine/worktrees/session_work.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "daemon/file_references/references.hpp"
#include "daemon/file_references/search.hpp"
#include "daemon/ports/live_chats.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/subs/registry.hpp"
#include "daemon/switches.hpp"
#include "protocol/approvals.hpp"
#include "protocol/gateway.hpp"
#include "protocol/session.hpp"
#include "protocol/usage.hpp"
#include "support/json/record.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"
#include "telemetry/setting.hpp"

namespace qz::worktrees {
class WorktreeStore;
}

namespace qz::engine {

class CreatedWorktree;
namespace provisional {
class Creation;
}

// Events of a burst whose lines subscribers' writers get at once: one write per connection for the run
// instead of one per event, at the cost of the run's first event waiting for its last. A pump holds an
// event's lines while the next event is already queued, up to this many.
inline constexpr int kHeldRun = 16;

using KeepAwakeMode = protocol::gateway::KeepAwakeMode;

// Where a chat's harness works: its folder, or the worktree of its branch and that worktree's repository.
struct CheckoutDirs {
  std::string cwd;
  std::optional<std::string> repo_root;  // only for a chat with a branch
  bool operator==(const CheckoutDirs&) const = default;
};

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

using protocol::ids::workspace_key;

// What `system.status` reports, each part read on its own (no common lock).
struct SystemStatus {
  std::uint64_t active_turns = 0;
  protocol::gateway::KeepAwakeStatus keep_awake;
  telemetry::TelemetryStatus telemetry;
};

// One answer of the chat list's long poll: the rows (a JSON array, each row's text cached) of the current
// version, or none when the version is still the one the client has.
struct SessionListing {
  std::uint64_t version = 0;
  std::optional<std::string> rows;
};

class Engine : public std::enable_shared_from_this<Engine>, public ports::LiveChats {
 public:
  // Builds the engine over an opened database. Fails only when the worktrees root cannot be made.
  // Blocks (database reads): call it where blocking is allowed.
  static Result<std::shared_ptr<Engine>> create(rt::Executor ex, std::filesystem::path data_dir,
                                                std::shared_ptr<core::db::Db> db,
                                                std::shared_ptr<Services> services = nullptr);

  // A copy of the loaded chat's record, or none.
  std::optional<protocol::session::SessionMeta> get_session(std::string_view id);
  SessionPtr get_daemon_session(std::string_view id);
  // The loaded chat, or NotFound "unknown session {id}".
  Result<SessionPtr> require_session(std::string_view id);
  // A copy of the chat's live adapter, or NoLiveProcess saying whether the chat can be resumed. Reads the
  // database: call it where blocking is allowed.
  Result<LiveAdapter> require_live(const SessionPtr& session, std::string_view id);
  // Refused while terminals are turned off on this gateway.
  Result<void> require_shell() const;
  Result<protocol::session::Capabilities> capabilities(std::string_view id);
  // The harness's own session id this chat resumes from: the stored one, else the one its family derives
  // from the chat id, else one recovered from the chat's wire log and stored; none when the chat cannot be
  // resumed; an error when that cannot be told. Blocks (database, file reads).
  Result<std::optional<std::string>> resume_id(const protocol::session::SessionMeta& meta);
  // The id on the first line of the chat's wire log that its family finds one on; none for a family that
  // keeps none there, a missing file or a scan that meets a line that is not UTF-8. Never fails (problems
  // are logged). Blocks.
  std::optional<std::string> recover_harness_session_id(const std::filesystem::path& raw_log,
                                                        const protocol::session::SessionMeta& meta);

  // ---- creation

  // Makes a chat: settles harness, folder, agent and id, starts the harness, opens the log, installs the
  // chat and starts its pump. A failure leaves no row, process row, folder or loaded chat behind.
  rt::awaitable<Result<protocol::session::SessionMeta>> create_session(CreateSessionParams params);
  // Writes the chat's row and puts it in the table with its live harness; starts its pump. Blocks
  // (database writes): call it where blocking is allowed.
  Result<void> install_session(protocol::session::SessionMeta meta, std::shared_ptr<core::eventlog::EventLog> log,
                               LiveAdapter live, checkouts::SessionWork work, std::optional<std::string> last_agent_message);
  rt::awaitable<void> discard_unborn(std::string session_id, LiveAdapter live);
  // A new live chat with the source's conversation: the harness forks its own from the source's stored
  // harness session id, and the fork gets a copy of the source's transcript, taken under its event lock.
  // Refused while the source runs or waits for the user. Answers the fork's record.
  rt::awaitable<Result<protocol::session::SessionMeta>> fork_session(std::string source_id);
  // Both log their failures only. Block (database writes).
  void record_process(const std::string& session_id, const adapters::Handle& handle);
  void persist_harness_session_id(const std::string& session_id, const adapters::Adapter& adapter,
                                  const adapters::Handle& handle);
  void seed_workspace(const std::string& host_id, const std::string& path);
  // The description a harness is started with: the record's model and effort, the ACP command, the account
  // environment, the checkpoint store and, while collaboration is on, the chat's collaboration server with a
  // freshly minted token (which revokes the chat's earlier ones). Never fails.
  adapters::SessionSpec session_spec(const std::string& session_id, const std::filesystem::path& cwd,
                                     const protocol::session::SessionMeta& meta);
  // The folder the chat's harness works in: its workspace folder, or the worktree of its branch (reused, or
  // made and kept). Blocks (git): call it where blocking is allowed.
  Result<CheckoutDirs> session_checkout(const protocol::session::SessionMeta& meta);
  // The chat's adapter: its own, or for a family whose chats share one, a lease on the shared runtime of its
  // environment and collaboration setting (made when missing or dead).
  rt::awaitable<Result<AdapterGrant>> adapter_for(EnvPairs env, protocol::ids::Harness harness);
  // The harness of the shared runtime whose credential is `secret`, or NotFound "unknown runtime credential".
  Result<protocol::ids::Harness> runtime_harness(std::string_view secret);

  // ---- events (the hub, the pump and their small companions)

  // Every event of a chat enters here: filtered, numbered, logged, applied, published, persisted.
  // `only_if_default_title` drops the event once the chat's title is no longer a default one.
  // `hold_delivery`: more events follow at once; subscribers' lines wait for subs->release (the pump's).
  // Fails only when the event log refuses the event (a full disk): then nothing of it is applied,
  // published or persisted, and no seq is used. A dropped event is no failure.
  rt::awaitable<Result<void>> apply_event(std::string session_id, SessionPtr session,
                                          protocol::events::EventPayload payload, std::optional<std::string> raw,
                                          bool only_if_default_title, bool hold_delivery = false);
  // The same for events nobody answers for; a refused one is logged by the event log.
  rt::awaitable<void> on_event_inner(std::string session_id, SessionPtr session, protocol::events::EventPayload payload,
                                     std::optional<std::string> raw, bool only_if_default_title,
                                     bool hold_delivery = false);
  rt::awaitable<void> on_event(std::string session_id, SessionPtr session, protocol::events::EventPayload payload,
                               std::optional<std::string> raw = std::nullopt);
  // The task that hands a live harness's events to the hub until its stream ends. Spawned, never awaited.
  rt::awaitable<void> pump(std::string session_id, SessionPtr session, LiveAdapter live);
  // Records what the user sent as a completed user-message item; nothing for no blocks.
  rt::awaitable<void> log_user_message(std::string session_id, SessionPtr session, adapters::ContentBlocks content);
  // Ends one subscription, silently.
  void detach(std::uint64_t conn_id, const std::string& subscription_id);
  rt::awaitable<void> retire_turn_approvals(std::string session_id, SessionPtr session, std::string turn);
  rt::awaitable<void> retire_session_approvals(std::string session_id, SessionPtr session);

  // ---- turns: prompts, steering, interrupts

  // Sends the content to the chat's harness (bringing it live first) and logs it as the user's message once
  // the harness took it; answers the id of the turn the harness started. References are lowered to text
  // for the harness; the log keeps them as given.
  rt::awaitable<Result<std::string>> prompt(std::string session_id, adapters::ContentBlocks content);
  rt::awaitable<Result<void>> steer(std::string session_id, std::string text);
  rt::awaitable<Result<void>> steer_with_file_references(std::string session_id, std::string text,
                                                         adapters::ContentBlocks file_references);
  // Never starts a harness and never waits for the turn lock.
  rt::awaitable<Result<void>> interrupt(std::string session_id, bool cancel_queued);
  // A prompt the caller composes under the chat's turn lock (collaboration delivery): the harness is brought
  // up, the turn lock taken, and `gate` sees a copy of the chat's record there; it answers the text to send,
  // or none to send nothing. No user message is logged; an accepted prompt marks the chat prompted. Fails
  // (before the gate) for a chat that is not loaded or whose harness cannot start. The adapter may take the
  // prompt before its harness has it (queued behind a turn, waiting for a checkpoint or its writer): then
  // `handed`, awaited after the turn lock is released, tells when the harness has it.
  using PromptGate = std::function<rt::awaitable<std::optional<std::string>>(protocol::session::SessionMeta)>;
  struct GatedPrompt {
    bool sent = false;      // the gate gave a text and the adapter was called
    Result<void> accepted;  // the adapter's answer, when sent
    // When accepted and the harness may not have it yet: call once; succeeds once the harness has the
    // prompt, fails (as an adapter error) once it never will.
    std::function<rt::awaitable<Result<void>>()> handed;
  };
  rt::awaitable<Result<GatedPrompt>> prompt_unlogged_gated(std::string session_id, PromptGate gate);

  // ---- the session table

  // How many loaded chats run a turn or wait for the user.
  std::uint64_t active_turns();
  // Copies of every loaded chat's record, oldest first.
  std::vector<protocol::session::SessionMeta> list_sessions();
  // The loaded chats with a live harness, for the port scan.
  std::vector<ports::LiveChat> live_chats() override;
  // The client form of a chat's record: its agent card from the services, its model's label, its
  // workspace's label and hidden time. The one presentation of a record, for every method that shows one;
  // `workspaces` is an index already taken, else the list is read.
  protocol::session::SessionMeta present_meta(protocol::session::SessionMeta meta,
                                              const WorkspaceList::Index* workspaces = nullptr);
  // The records of `session.list`, presented; hidden chats and chats of a hidden workspace only on request.
  std::vector<protocol::session::SessionMeta> session_rows(bool include_hidden);
  // The same rows as one JSON array appended to `out`, each chat's row text kept until what it shows changes.
  void append_session_list(std::string& out, bool include_hidden);
  // A link to the issue a chat already has, given without a pull request, keeps the chat's one.
  rt::awaitable<Result<void>> set_issue(std::string session_id, std::optional<protocol::issues::IssueLink> issue);
  // Links the chat to the first issue reference of a message, unless it has an issue already.
  rt::awaitable<void> link_first_issue(std::string session_id, SessionPtr session,
                                       std::optional<protocol::issues::IssueLink> link);
  // Unloads the chat: its harness stops, its subscribers are told "session_gone"; row, folder and log stay.
  rt::awaitable<Result<void>> archive(std::string session_id);
  // Removes a loaded or archived chat with its row and folder.
  rt::awaitable<Result<void>> delete_session(std::string session_id);
  // Daemon exit: stops the background loops and what they started, every live harness and the chat's own
  // tasks, then the shared runtimes, then the peers. Loops started afterwards do not run.
  rt::awaitable<void> shutdown_all();

  // ---- viewer flags (each blocks on a database write: call them where blocking is allowed)

  Result<void> set_hidden(std::string_view session_id, bool hidden, std::optional<std::uint64_t> hidden_at);
  Result<void> set_pinned(std::string_view session_id, bool pinned);
  Result<void> set_last_seen(std::string_view session_id, std::uint64_t seq);
  Result<void> set_reviewed(std::string_view session_id, std::uint64_t seq);
  // The reviewed-up-to mark a finished review delivery stored in the chat's row, taken into its record.
  void note_reviewed(const SessionPtr& session, std::optional<std::uint64_t> seq);

  // ---- bringing a chat live, and its workspace

  // The chat's live adapter, resuming its harness from its harness session id when it has none: exactly
  // once under concurrent callers, installed, its process recorded, stale approvals expired, its pump
  // running. A caller that stops waiting leaves the bring-up to finish on its own task.
  rt::awaitable<Result<LiveAdapter>> ensure_live(std::string session_id, SessionPtr session);
  // Brings the chat's harness up when it is down and logs that start once (however many restarts shared
  // it); answers the chat's record.
  rt::awaitable<Result<protocol::session::SessionMeta>> restart(std::string session_id);
  // Takes the chat's running harness back to before `turn`; never starts one.
  rt::awaitable<Result<void>> rewind(std::string session_id, std::string turn);
  // Moves the chat to another account of its harness: saves it, stops an idle live harness so the next turn
  // starts on the new account, tells subscribers, and continues the chat when `continue_after`.
  rt::awaitable<Result<void>> switch_account(std::string session_id, std::string account, bool continue_after);
  // The folders the chat's file references are checked against. Blocks (file system).
  Result<file_references::ResolvedWorkspace> resolved_session_workspace(const SessionPtr& session);
  std::map<std::string, WorkspaceInfo, std::less<>> workspace_index();
  // Copies of the workspace list, in its order.
  std::vector<WorkspaceInfo> list_workspaces();
  // Registers a folder (canonical where it resolves), with its label when given; refused for what is not a
  // directory. The row is written first, the list second.
  rt::awaitable<Result<WorkspaceInfo>> add_workspace(std::string path, std::optional<std::string> label);
  // Labels a folder's workspace (a blank label clears it), registering the folder when it is not yet.
  rt::awaitable<Result<WorkspaceInfo>> set_workspace_label(std::string path, std::optional<std::string> label);
  // Hides or shows a folder's workspace; hiding gives its chats' worktrees back in the background.
  rt::awaitable<Result<WorkspaceInfo>> set_workspace_hidden(std::string path, bool hidden,
                                                            std::optional<std::uint64_t> hidden_at);
  // (key, folder) under which a client's folder is registered: "~" expanded; a folder already listed in
  // that form is kept, any other is canonicalised where it resolves. Adds nothing. Blocks (file system).
  std::pair<std::string, std::string> resolve_workspace_key(std::string_view path);
  // Appends the stored workspace rows not listed yet; a database failure leaves the list as it was and is
  // answered. Blocks (database).
  Result<void> load_workspaces();

  // ---- approvals

  // Copies of every pending approval, in id order.
  std::vector<protocol::approvals::ApprovalRequest> pending_approvals();
  // The approvals of the chat that "auto" answers: pending, not orphaned, and of kind command, file write or
  // tool; in id order.
  std::vector<std::string> auto_answerable_approvals(std::string_view session_id);
  // Stores the chat's approval mode ("auto" or "ask") before the chat runs by it; switching to "auto" then
  // answers the chat's waiting command, file-write and tool approvals with allow-once. A mode that cannot
  // be stored is refused and the chat keeps its old one.
  rt::awaitable<Result<void>> set_approval_mode(std::string session_id, std::string mode);

  // Hands the user's answer to the harness that asked, through the chat's live adapter; never starts one.
  // The request stays pending until the harness reports it resolved.
  rt::awaitable<Result<void>> respond_approval(std::string approval_id, protocol::approvals::ApprovalDecision decision);

  // ---- start-up (rehydrate.cpp)

  // Loads every stored, unarchived chat, idle and without a harness; a chat whose log cannot be opened is
  // skipped and logged. Called once, before anything else uses the engine. Blocks (database, files).
  Result<void> rehydrate();

  // ---- attach (attach.cpp)

  // Subscribes one connection to a chat and queues, before any live event of the subscription, either the
  // logged events after `since_seq` (a replay) or the chat's state (a snapshot); no event is missed or sent
  // twice. The notification is in `conn` before this returns. Starts a full-level chat's harness in the
  // background when it has none.
  rt::awaitable<Result<void>> attach_tail(std::string session_id, std::string subscription_id,
                                          std::optional<std::uint64_t> since_seq, bool status_level,
                                          std::optional<std::uint64_t> tail_items, std::uint64_t conn_id,
                                          subs::ConnSender conn);
  // One page of the chat's transcript ending before `before`: {items, messages, start}. NotFound "unknown
  // session {id}" for a chat that is not loaded. Blocks (log reads): call it where blocking is allowed.
  Result<json::Value> snapshot_items(std::string_view session_id, std::uint32_t before, std::uint32_t max_items);
  // The chat's workspace record, or none.
  std::optional<WorkspaceInfo> workspace_for(const protocol::session::SessionMeta& meta);

  // ---- reviews (review_drafts.cpp, review_send.cpp, review_chats.cpp); database work runs on the blocking
  // pool, and the chat's review lock keeps one send or watermark change at a time.

  // A draft comment on a line of the chat's checkout; refused without a body.
  rt::awaitable<Result<protocol::review::ReviewComment>> add_review_comment(protocol::review::ReviewCommentAddParams p);
  // The chat's drafts, claimed ones too: a send whose fate is unknown leaves them for the user to judge.
  rt::awaitable<Result<std::vector<protocol::review::ReviewComment>>> review_comments(std::string session_id);
  // NotFound "unknown comment {id}" when there was none.
  rt::awaitable<Result<void>> delete_review_comment(std::string comment_id);
  // Sends the pending drafts into the chat as one review under the client's delivery id: recorded before the
  // chat is given it, so a retry, a lost connection or a restart never delivers the same drafts twice.
  rt::awaitable<Result<protocol::review::ReviewSendResult>> send_review(std::string session_id, std::string delivery_id,
                                                                        std::uint64_t watermark);
  // Raises or lowers the reviewed watermark, to the chat's newest change when none is given.
  rt::awaitable<Result<void>> mark_reviewed(std::string session_id, std::optional<std::uint64_t> seq);
  // The unarchived loaded chats with changes, and how far they were reviewed.
  std::vector<protocol::review::ReviewQueueRow> review_queue();
  rt::awaitable<Result<ReviewDiff>> review_diff(std::string session_id, std::string worktree_path, std::string base_ref);
  // Starts a read-only reviewer chat on another agent through the services and links it to the chat.
  rt::awaitable<std::variant<ReviewDispatched, wire::RpcError>> dispatch_review(std::string session_id,
                                                                                std::string agent_id,
                                                                                std::string checkout,
                                                                                std::string base_ref);
  // The chat's reviewer chats, and the chat it reviews when it is one.
  rt::awaitable<Result<protocol::review::ReviewListResult>> review_list(std::string session_id);
  // Sends a reviewer chat's newest findings to the chat it reviews as a prompt.
  rt::awaitable<Result<ReviewForwarded>> forward_review(std::string session_id);

  // ---- usage and limits (usage.cpp, limits.cpp)

  // Records a usage report of the chat's harness and writes the chat's accumulated spend into it. Blocks
  // (database): call it where blocking is allowed.
  void record_usage_report(const std::string& session_id, const SessionPtr& session,
                           protocol::events::UsageInfo& usage);
  // After the hub has handled `event`: starts, ends or stores the chat's limit wait.
  rt::awaitable<void> after_event_limits(std::string session_id, SessionPtr session, protocol::events::Event event);
  // Reads both settings; a missing row or failed read gives the default. Blocks (database).
  limits::UsageSettings usage_settings();
  // The same, read on the blocking pool.
  rt::awaitable<limits::UsageSettings> read_usage_settings();
  rt::awaitable<Result<void>> set_usage_settings(bool continue_at_reset, bool switch_accounts_on_limit);
  // Saves both settings (an absent switch keeps the one in effect) and answers them as read back.
  rt::awaitable<Result<limits::UsageSettings>> update_usage_settings(bool continue_at_reset,
                                                                     std::optional<bool> switch_accounts_on_limit);
  // The recorded usage samples from `from_ms` to `to_ms` (database times), totalled or grouped; the
  // database's failure as it is. Runs on the blocking pool.
  rt::awaitable<Result<std::vector<protocol::usage::UsageRow>>> usage_summary(
      std::int64_t from_ms, std::int64_t to_ms, std::vector<protocol::usage::UsageGroup> group_by,
      std::int32_t utc_offset_min);
  // Every stored chat's record, loaded or not, read on the blocking pool.
  rt::awaitable<Result<std::vector<protocol::session::SessionMeta>>> stored_sessions();
  rt::awaitable<Result<void>> set_limit_continue(std::string session_id, bool enabled);
  rt::awaitable<void> end_limit_wait(std::string session_id, SessionPtr session);
  // Ends the wait and sends "continue" when the chat is idle; without a wait only when forced.
  rt::awaitable<void> continue_after_limit(std::string session_id, SessionPtr session, bool force);
  rt::awaitable<void> continue_now(std::string session_id, SessionPtr session);
  // Starts a continue task for every chat whose resume time is at or before `now_ms`.
  void continue_due_waits(std::uint64_t now_ms);
  // A copy of the session table; the table's mutex is released before it is returned.
  std::vector<std::pair<std::string, SessionPtr>> sessions_snapshot();
  // Spawns the account-failover worker, then the limits loop (prune once, then a tick every `tick`).
  void start_limits(std::chrono::milliseconds tick = limits::kTick);
  // Chat ids handed to the account failover, and its wake-up.
  void queue_failover(std::string session_id);
  // The failover loop: one `failover` task per queued chat id. Started once, by start_limits.
  void start_failover();
  // Publishes the other accounts that can take a limited chat and, by the machine's setting, switches it to
  // the best one at the limit's first attempt. Reports nothing.
  rt::awaitable<void> failover(std::string session_id);

  // ---- idle harnesses (idle.cpp, reaper.cpp)

  // Whether the chat is at work: running, or its harness busy in the background. Never waits.
  bool is_working(const SessionPtr& session);
  // Stops the chat's harness when it is live, idle and used by nothing else right now, holding the live
  // hold then the turn hold so it never cuts into a turn. Never fails: a failed shutdown is logged.
  rt::awaitable<void> stop_idle(std::string session_id, SessionPtr session);
  // Reads QZ_IDLE_REAP_SECS once and, unless it is 0, spawns the idle reaper, which runs for the process's
  // life.
  void start_reaper();
  // One pass of the reaper: stops the harness of every live chat that nothing has used for `idle_ms`, then
  // gives back its worktrees when it is put away.
  rt::awaitable<void> reap_idle(std::uint64_t idle_ms);

  // ---- put-away chats and their worktrees (worktrees/put_away.cpp, worktrees/teardown.cpp)

  // Whether the chat is put away: hidden, or in a workspace hidden at or after the chat was made.
  bool put_away(const protocol::session::SessionMeta& meta);
  // Gives back a put-away chat's worktrees: ends its terminals, stops its harness if idle, then tears down
  // what it owns with uncommitted changes saved. A chat still at work keeps them. Never fails.
  rt::awaitable<void> release_put_away_worktrees(std::string session_id);
  // Start-up: one task releasing every put-away chat the engine holds, one after the other.
  void start_put_away_sweep();
  // After a workspace was hidden: one release task per chat held under that workspace key.
  void release_put_away_project(std::string workspace_key);
  // After a chat was hidden: its release task; the caller does not wait for it.
  void release_put_away_chat(std::string session_id);
  // Removes the worktrees the chat owns (its branch worktree, those its commands made) that no other chat
  // works in. A worktree with uncommitted changes stays, unless `put_away_release`: then the changes are
  // saved on a branch first. Never fails: each problem is logged and that worktree stays. Blocks (git and
  // the teardown command): call it where blocking is allowed.
  void teardown_owned_worktrees(const protocol::session::SessionMeta& meta,
                                const std::optional<checkouts::SessionWork>& work, bool put_away_release);

  // ---- keep-awake (keep_awake.cpp)

  // One keep-awake pass: the working chats plus the running task setups, applied to `power`; returns that
  // count. Blocks (the inhibitor): call it where blocking is allowed.
  std::uint32_t keep_awake_pass();
  // Spawns the keep-awake task: a pass at once, then one every `period` (see power::next_firing).
  void start_power(std::chrono::milliseconds period = power::kKeepAwakePeriod);

  // ---- worktree attribution (worktrees/attribution.cpp)

  // The `path` texts of the given worktrees (all of one repository) that some chat in `scope` other than
  // `except` works in. An empty list runs no git. Blocks (git, database): call it where blocking is allowed.
  Result<std::set<std::string>> session_worktrees(const std::vector<core::worktree::WorktreeInfo>& worktrees,
                                                  const std::optional<std::string>& except, AttributionScope scope);
  // The store's question "which unarchived chats other than this one use these worktrees", answered here.
  worktrees::SessionUses worktree_users();
  // The checkouts the loaded chat worked in (NotFound with the id when the engine does not hold it).
  // Blocks (git): call it where blocking is allowed.
  Result<std::vector<checkouts::SessionCheckout>> session_checkouts(std::string_view session_id);

  // ---- worktrees of registered projects (worktrees/operations.cpp). Each blocks (git, files, database); callers
  // run them on the blocking pool. Removal expects the worktree gate held exclusively, merging held shared (worktrees/gated.cpp takes it).

  // The path expanded and in canonical form when it lies inside a registered workspace (or, when allowed,
  // the worktree store's root); else InvalidParams naming the path as the caller sent it.
  Result<std::filesystem::path> require_known_path(std::string_view label, std::string_view path,
                                                   bool allow_store_root);
  // Every linked worktree of the project's repository; rows are recorded under the id of `workspace_path`.
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_list(std::string_view workspace_path);
  // A worktree's changes against its merge base with `base_ref`. The worktree lies in a workspace, in the
  // store's root, or among the worktrees a project lists.
  Result<std::vector<core::worktree::FileDiff>> worktree_diff(std::string_view worktree_path, std::string_view base_ref);
  // Never fails: a failed read means no worktree choice.
  WorktreeChoice worktree_choice(std::string_view workspace_path);
  // Merges the branch into its base and refreshes the merged worktree's row; conflicts are an outcome.
  Result<core::worktree::MergeOutcome> worktree_merge(const std::filesystem::path& repo, std::string_view branch,
                                                      std::string_view base_ref);
  // The project's worktrees that no visible or busy chat works in: what a client may remove.
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_unattached(std::string_view workspace_path);
  // Tears down and removes a worktree no chat needs; a dirty one only with `force`.
  Result<void> worktree_remove(std::string_view workspace_path, std::string_view path, bool force);
  // The gated operations on a project's worktrees (worktrees/gated.cpp): making or reusing a branch's
  // worktree and merging hold the worktree gate shared, removal exclusively; the git work runs on the
  // blocking pool.
  rt::awaitable<Result<core::worktree::WorktreeInfo>> create_worktree(std::string workspace_path, std::string branch,
                                                                     std::optional<std::string> base_ref);
  rt::awaitable<Result<core::worktree::MergeOutcome>> merge_worktree(std::string workspace_path, std::string branch,
                                                                    std::string base_ref);
  rt::awaitable<Result<void>> remove_worktree(std::string workspace_path, std::string path, bool force);
  // The folder a chat's terminal opens in (its checkout; a chat with a branch may get its worktree made
  // here), or the message that refuses it: an unknown chat, a put-away one, a folder that cannot be prepared.
  std::variant<std::filesystem::path, std::string> chat_shell_dir(std::string_view session_id);

  // ---- what a client's request asks, each in one operation (session_settings.cpp, client_requests.cpp,
  // forge.cpp)

  // Only a running harness is asked; none is started for them. NotFound for a chat that is not loaded.
  rt::awaitable<Result<void>> set_model(std::string session_id, std::string model);
  rt::awaitable<Result<void>> set_effort(std::string session_id, std::string effort);
  // An objective (trimmed; InvalidParams "a goal needs an objective" when blank), or none to clear the goal:
  // the harness is brought live, the user's "/goal …" line logged, then the adapter is asked. An adapter
  // without goals leaves the line in the transcript.
  rt::awaitable<Result<void>> set_goal(std::string session_id, std::optional<std::string> objective);
  // Trimmed (InvalidParams "a title can't be blank"); logged as the chat's title event.
  rt::awaitable<Result<void>> set_title(std::string session_id, std::string title);
  // set_hidden on the blocking pool; a chat just hidden gives its worktrees back in the background, which
  // the answer does not wait for.
  rt::awaitable<Result<void>> set_session_hidden(std::string session_id, bool hidden,
                                                 std::optional<std::uint64_t> hidden_at);
  // The user's stop: the chat's collaboration reception pauses first and stays paused when the interrupt
  // then fails (the user asked the chat to stop taking work), then the turn is interrupted.
  rt::awaitable<Result<void>> user_interrupt(std::string session_id, bool cancel_queued);
  // A chat a client asked for on agent `agent_id` (a native family, or an ACP agent by its id; InvalidParams
  // for one the registry does not know): made as create_session makes it, then that agent's model catalog
  // is refreshed in the background.
  rt::awaitable<Result<protocol::session::SessionMeta>> create_requested(CreateSessionParams params,
                                                                        std::string agent_id);
  // The chat list's long poll: at once when `since` is not the current version or `wait_ms` is 0, else
  // when the version changes or `wait_ms` runs out.
  rt::awaitable<SessionListing> session_listing(std::optional<std::uint64_t> since, std::uint32_t wait_ms,
                                                bool include_hidden);
  // One page of the chat's stored events (EventLog::read_page); none when the chat is not loaded. Blocks
  // (log reads): call it where blocking is allowed.
  std::optional<Result<core::eventlog::EventPage>> events_page(std::string_view session_id, std::uint64_t after_seq,
                                                               std::optional<std::uint64_t> offset,
                                                               std::uint64_t max_bytes);
  // The project's worktrees that a hidden chat works in; none for a folder outside git (InvalidParams when
  // the folder is not a known one). Blocks (git, database): call it where blocking is allowed.
  Result<std::vector<core::worktree::WorktreeInfo>> worktree_hidden(std::string_view workspace_path);
  // The quick file picker's search in a chat's workspace (NotFound for a chat that is not loaded) or in a
  // folder ("~" expanded; InvalidParams "workspace_path is not a directory: {folder}"); a failed search is
  // InvalidParams with its whole text.
  rt::awaitable<Result<file_references::FileSearchResult>> search_files(std::string query,
                                                                        std::optional<std::string> session_id,
                                                                        std::optional<std::string> workspace_path);
  // Copies of every pending approval as clients see them (file-write diffs normalised), in id order.
  std::vector<protocol::approvals::ApprovalRequest> presented_approvals();
  // The chat's capabilities as clients see them.
  Result<protocol::session::Capabilities> presented_capabilities(std::string_view session_id);
  // usage_summary's rows with the agents whose token usage is recorded.
  rt::awaitable<Result<protocol::usage::UsageSummary>> usage_report(std::int64_t from_ms, std::int64_t to_ms,
                                                                    std::vector<protocol::usage::UsageGroup> group_by,
                                                                    std::int32_t utc_offset_min);
  // The turns running, the keep-awake state and the telemetry setting. Blocks (the inhibitor, files).
  SystemStatus system_status();
  // The forge service's work (core/git/forge.hpp) for a client's checkout path, on the blocking pool.
  rt::awaitable<core::git::ForgeOutcome<core::git::Committed>> git_commit(std::string path, std::string message,
                                                                          std::optional<std::vector<std::string>> files);
  rt::awaitable<core::git::ForgeOutcome<core::git::Pushed>> git_push(std::string path);
  // With the closing phrase of the linked issue of chat `session_id`, when that chat is loaded and has one.
  rt::awaitable<core::git::ForgeOutcome<core::git::ForgeFacts>> forge_facts(std::string path,
                                                                            std::optional<std::string> session_id);
  // The folder a client's checkout path names, or the refusal.
  rt::awaitable<std::variant<std::filesystem::path, core::git::NotAFolder>> forge_checkout(std::string path);

  const rt::Executor& executor() const { return ex_; }
  Services& services() { return *services_; }
  std::filesystem::path session_dir(std::string_view id) const { return data_dir / "sessions" / std::string(id); }

  // ---- the records (see the top of this file for their locks)
  const std::filesystem::path data_dir;
  const std::shared_ptr<core::db::Db> db;
  const std::shared_ptr<subs::SubsRegistry> subs;
  // The listening-port table, for the daemon's life.
  const std::shared_ptr<ports::Ports> ports = std::make_shared<ports::Ports>();
  // The quick file picker's file lists, a short while per folder; one search at a time.
  const file_references::FileSearch file_search;
  // The links to the user's other machines (collaboration tokens presented by P2P connections).
  const std::shared_ptr<LinkTokens> peers;
  const std::filesystem::path worktrees_root;
  // The git worktrees the daemon makes for chats, rooted at `worktrees_root`.
  const std::shared_ptr<::qz::worktrees::WorktreeStore> worktree_store;
  // Built with the stored mode; replaced only before the engine is shared (tests give their own platform).
  std::shared_ptr<power::Power> power;

  // The wall clock the limit rules read (ms since the epoch); tests replace it.
  std::function<std::uint64_t()> wall_clock_ms;
  // How the automatic "continue" is sent; by default Engine::prompt's job. Tests replace it.
  std::function<rt::awaitable<Result<void>>(std::string, adapters::ContentBlocks)> limit_prompt;

  // The shared harness runtimes.
  const std::shared_ptr<runtimes::Runtimes> runtimes;

  // The engine's parts, each over its own state and lock.
  SessionTable& table() { return table_; }
  ApprovalBook& approval_book() { return approvals_; }
  WorkspaceList& workspace_list() { return workspaces_; }
  LimitCarries& limit_carries() { return limit_carries_; }
  PromptMarks& prompt_marks() { return prompt_marks_; }
  // Chooses and records a port block for a worktree under the engine's choosing lock.
  Result<std::uint16_t> reserve_port_block(const std::filesystem::path& worktree, std::uint32_t n,
                                           const sessions::BusyPorts& busy);

  Engine(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::Db> db,
         std::shared_ptr<Services> services);

 private:
  // Tests reach the engine's locks through it, to make an operation wait at one.
  friend struct EngineLocksForTests;

  // The workspace operations' blocking bodies.
  Result<WorkspaceInfo> add_workspace_now(const std::string& path, const std::optional<std::string>& label);
  Result<WorkspaceInfo> set_workspace_label_now(const std::string& path, const std::optional<std::string>& label);
  Result<WorkspaceInfo> set_workspace_hidden_now(const std::string& path, bool hidden,
                                                 std::optional<std::uint64_t> hidden_at);
  // Completes an accepted delivery: its drafts go, the chat's watermark rises to the delivery's (never
  // falls), the loaded record takes the stored value and `session.list` waiters wake.
  rt::awaitable<Result<void>> finish_review_delivery(SessionPtr session, std::string session_id, std::string delivery_id);
  // ensure_live's own task, under the live hold throughout.
  rt::awaitable<Result<LiveAdapter>> bring_live(std::string session_id, SessionPtr session);
  // create_session's work, under its gate; a worktree it creates is left in `fresh` for the caller to keep
  // or undo, and what it is about to make is written down in `record` first.
  rt::awaitable<Result<protocol::session::SessionMeta>> create_session_under_gate(
      CreateSessionParams params, std::shared_ptr<std::optional<CreatedWorktree>> fresh,
      std::shared_ptr<provisional::Creation> record);

  rt::Executor ex_;
  std::shared_ptr<Services> services_;

  SessionTable table_;
  ApprovalBook approvals_;
  WorkspaceList workspaces_;
  AgentCards agent_cards_;  // the cards the cached list rows show
  LimitCarries limit_carries_;
  FailoverQueue failover_queue_;
  PromptMarks prompt_marks_;
  // Lets one creation of a shared runtime run at a time.
  rt::Mutex runtime_lock_;
  // Guards no data: chat creation holds it shared; archive, delete and the put-away release exclusively.
  rt::RwLock worktree_gate_;
  // Bounds the cold snapshot preparations of attach running at once; never closed, acquiring only waits.
  rt::Semaphore snapshot_preparations_{kSnapshotPreparations};
  // Held while a worktree's port block is chosen (sessions::reserve_port_block): reading the recorded
  // blocks, choosing one and recording it form one step.
  std::mutex port_block_mutex_;
  // The hub's back-off: until this steady-clock time, event-log appends run on the blocking pool (a slow
  // append moves them there for a while; the logs share a disk).
  std::atomic<std::chrono::steady_clock::rep> inline_appends_from_{0};

  // The tasks of the engine's background parts, stopped by shutdown_all and by the engine's end. Loops hold
  // the engine weakly, so an engine whose last user let go ends them; one-shot tasks hold it while they run.
  rt::TaskGroup limits_tasks_;    // the limits loop and the continues it starts
  rt::TaskGroup failover_tasks_;  // the account failover loop and its per-chat tasks
  rt::TaskGroup power_tasks_;     // keep-awake
  rt::TaskGroup reaper_tasks_;    // the idle reaper
  rt::TaskGroup put_away_tasks_;  // the start-up sweep and the releases after a hide
};

using EnginePtr = std::shared_ptr<Engine>;

// "~" and "~/…" with HOME; everything else unchanged.
std::string expand_tilde(std::string_view path);
// Whether the chat still has a title the daemon gave it: empty, its folder's name, or its branch.
bool has_default_title(const DaemonSession& session);
bool is_default_title(const protocol::session::SessionMeta& meta);
// The put-away rule against a workspace index already taken (Engine::workspace_index).
bool put_away_in(const protocol::session::SessionMeta& meta,
                 const std::map<std::string, WorkspaceInfo, std::less<>>& workspace_index);
// Removes the chat's row of its running process (only while it names `pid`, when one is given); a failure
// is logged and otherwise ignored: a row left behind costs the next start a look at a process that is gone.
// Blocks on the database.
void remove_process_row(core::db::Db& db, const std::string& session_id, std::optional<std::int32_t> pid = std::nullopt);

}  // namespace qz::engine
