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
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/attach.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/engine/base/listed_row.hpp"
#include "daemon/engine/base/paging.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "daemon/engine/limit_state.hpp"
#include "daemon/engine/limits.hpp"
#include "daemon/engine/power.hpp"
#include "daemon/engine/reviews.hpp"
#include "daemon/engine/runtimes.hpp"
#include "daemon/engine/services/services.hpp"
#include "daemon/engine/sessions.hpp"
#include "daemon/engine/workspaces/workspace_list.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/file_references/references.hpp"
#include "daemon/file_references/search.hpp"
#include "daemon/ports/live_chats.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/subs/registry.hpp"
#include "daemon/switches.hpp"
#include "protocol/approvals.hpp"
#include "protocol/session.hpp"
#include "support/json/record.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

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
  Result<LiveAdapter> require_live(const SessionPtr& session, std::string_view id) {
    return engine::require_live(*db, data_dir, session, id);
  }
  Result<protocol::session::Capabilities> capabilities(std::string_view id);
  // The harness's own session id this chat resumes from: the stored one, else the one its family derives
  // from the chat id, else one recovered from the chat's wire log and stored; none when the chat cannot be
  // resumed; an error when that cannot be told. Blocks (database, file reads).
  Result<std::optional<std::string>> resume_id(const protocol::session::SessionMeta& meta) {
    return engine::resume_id(*db, data_dir, meta);
  }
  // The id on the first line of the chat's wire log that its family finds one on; none for a family that
  // keeps none there, a missing file or a scan that meets a line that is not UTF-8. Never fails (problems
  // are logged). Blocks.
  std::optional<std::string> recover_harness_session_id(const std::filesystem::path& raw_log,
                                                        const protocol::session::SessionMeta& meta) {
    return engine::recover_harness_session_id(raw_log, meta);
  }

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
  // The description a harness is started with: the record's model and effort, the ACP command, the account
  // environment, the checkpoint store and, while collaboration is on, the chat's collaboration server with a
  // freshly minted token (which revokes the chat's earlier ones). Never fails.
  adapters::SessionSpec session_spec(const std::string& session_id, const std::filesystem::path& cwd,
                                     const protocol::session::SessionMeta& meta);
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
  bool is_working(const SessionPtr& session) { return engine::is_working(session); }
  // Stops the chat's harness when it is live, idle and used by nothing else right now, holding the live
  // hold then the turn hold so it never cuts into a turn. Never fails: a failed shutdown is logged.
  rt::awaitable<void> stop_idle(std::string session_id, SessionPtr session) {
    return engine::stop_idle(std::move(session_id), std::move(session));
  }
  // Reads QZ_IDLE_REAP_SECS once and, unless it is 0, spawns the idle reaper, which runs for the process's
  // life.
  void start_reaper();
  // One pass of the reaper: stops the harness of every live chat that nothing has used for `idle_ms`, then
  // gives back its worktrees when it is put away.
  rt::awaitable<void> reap_idle(std::uint64_t idle_ms);

  // ---- keep-awake (keep_awake.cpp)

  // One keep-awake pass: the working chats plus the running task setups, applied to `power`; returns that
  // count. Blocks (the inhibitor): call it where blocking is allowed.
  std::uint32_t keep_awake_pass();
  // Spawns the keep-awake task: a pass at once, then one every `period` (see power::next_firing).
  void start_power(std::chrono::milliseconds period = power::kKeepAwakePeriod);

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
  // Built with the stored mode; replaced only before the engine is shared (tests give their own platform).
  std::shared_ptr<power::Power> power;

  // The wall clock the limit rules read (ms since the epoch); tests replace it.
  std::function<std::uint64_t()> wall_clock_ms;
  // How the automatic "continue" is sent; by default Engine::prompt's job. Tests replace it.
  std::function<rt::awaitable<Result<void>>(std::string, adapters::ContentBlocks)> limit_prompt;

  // The shared harness runtimes.
  const std::shared_ptr<runtimes::Runtimes> runtimes;

  // The engine's parts, each over its own state and lock.
  SessionTable& table() { return *table_; }
  Approvals& approvals() { return *approvals_; }
  Workspaces& workspaces() { return *workspaces_; }
  Worktrees& worktrees() { return *worktrees_; }
  LimitCarries& limit_carries() { return limit_carries_; }
  PromptMarks& prompt_marks() { return prompt_marks_; }

  Engine(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::Db> db,
         std::shared_ptr<Services> services);

 private:
  // Tests reach the engine's locks through it, to make an operation wait at one.
  friend struct EngineLocksForTests;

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

  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  std::shared_ptr<Approvals> approvals_;
  std::shared_ptr<Workspaces> workspaces_;
  std::shared_ptr<Worktrees> worktrees_;
  AgentCards agent_cards_;  // the cards the cached list rows show
  LimitCarries limit_carries_;
  FailoverQueue failover_queue_;
  PromptMarks prompt_marks_;
  // Lets one creation of a shared runtime run at a time.
  rt::Mutex runtime_lock_;
  // Bounds the cold snapshot preparations of attach running at once; never closed, acquiring only waits.
  rt::Semaphore snapshot_preparations_{kSnapshotPreparations};
  // The hub's back-off: until this steady-clock time, event-log appends run on the blocking pool (a slow
  // append moves them there for a while; the logs share a disk).
  std::atomic<std::chrono::steady_clock::rep> inline_appends_from_{0};

  // The tasks of the engine's background parts, stopped by shutdown_all and by the engine's end. Loops hold
  // the engine weakly, so an engine whose last user let go ends them; one-shot tasks hold it while they run.
  rt::TaskGroup limits_tasks_;    // the limits loop and the continues it starts
  rt::TaskGroup failover_tasks_;  // the account failover loop and its per-chat tasks
  rt::TaskGroup power_tasks_;     // keep-awake
  rt::TaskGroup reaper_tasks_;    // the idle reaper
};

using EnginePtr = std::shared_ptr<Engine>;


}  // namespace qz::engine
