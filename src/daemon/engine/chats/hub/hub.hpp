#pragma once
// The event hub: the one door every event of a chat passes through (filtered, numbered, logged, folded into
// the chat's record, published to its subscribers, persisted), the pump that feeds it from a live harness,
// and how clients read a chat's events: attach (a replay or a snapshot, then the live events), pages of
// the log and of the transcript. The settings a client changes through the log (title, issue) and the usage
// accounting of the harness's reports are the hub's too.
//
// Locks: a chat's events are applied on its queue (base/daemon_session.hpp), one at a time under its event
// hold; a harness's under its turn hold as well, by a pump on that queue. The snapshot semaphore bounds the
// cold snapshot preparations of attach running at once.
//
// The parts above the hub (limits, the launcher) and beside it (the ports' observers) learn of a chat's
// events through the observers registered here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/adapter.hpp"
#include "core/db/processes.hpp"
#include "core/db/sessions.hpp"
#include "core/db/usage.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/chats/hub/attach.hpp"
#include "daemon/engine/chats/prompt_marks.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/events.hpp"
#include "protocol/issues.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/line.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// Events of a burst whose lines subscribers' writers get at once: one write per connection for the run
// instead of one per event, at the cost of the run's first event waiting for its last. A pump holds an
// event's lines while the next event is already queued, up to this many; a run of deltas is logged with one
// write per log file. One read of a streaming harness's pipe holds a few hundred chunks.
inline constexpr int kHeldRun = 128;

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // The wall clock (ms since the epoch) the usage samples read.
  using Clock = std::function<std::uint64_t()>;
  // Brings a chat's harness up (the launcher's ensure_live), for a client that opened the chat.
  using BringUp = std::function<rt::awaitable<Result<LiveAdapter>>(std::string, SessionPtr)>;

  // `ports` complete, `setups` included.
  EventHub(rt::Executor ex, std::shared_ptr<core::db::SessionStore> db, std::shared_ptr<core::db::UsageStore> usage,
           std::shared_ptr<core::db::ProcessStore> processes, std::shared_ptr<subs::SubsRegistry> subs,
           const Ports& ports, std::shared_ptr<ChatTable> table, std::shared_ptr<Approvals> approvals,
           std::shared_ptr<PromptMarks> prompt_marks, Clock wall_clock_ms);

  // Registers an observer of every chat's events. Only while the engine is made.
  void observe(std::weak_ptr<ChatObserver> observer);
  // What attach brings an opened chat's harness up with. Only while the engine is made.
  void bring_up_with(BringUp bring_up);

  // ---- the door

  // Every event of a chat enters here: filtered, numbered, logged, applied, published, persisted, on the
  // chat's queue (in place when the caller is on it already, as the pump is).
  // `only_if_default_title` drops the event once the chat's title is no longer a default one.
  // `hold_delivery`: more events follow at once; subscribers' lines wait for subs->release (the pump's).
  // Fails only when the event log refuses the event (a full disk): then nothing of it is applied,
  // published or persisted, and no seq is used. A dropped event is no failure.
  rt::awaitable<Result<void>> apply_event(std::string session_id, SessionPtr session,
                                          protocol::events::EventPayload payload, std::optional<std::string> raw,
                                          bool only_if_default_title, bool hold_delivery = false);
  // apply_event() of each event of a run that needs no title check nor usage record (item deltas), logged
  // with one write per log file: all or none of them, as the log takes them. Their subscribers' lines are
  // held for the pump's release.
  rt::awaitable<Result<void>> apply_run(std::string session_id, SessionPtr session,
                                        std::vector<core::eventlog::EventLog::Appending> run);
  // The same for events nobody answers for; a refused one is logged by the event log.
  rt::awaitable<void> on_event_inner(std::string session_id, SessionPtr session, protocol::events::EventPayload payload,
                                     std::optional<std::string> raw, bool only_if_default_title,
                                     bool hold_delivery = false);
  rt::awaitable<void> on_event(std::string session_id, SessionPtr session, protocol::events::EventPayload payload,
                               std::optional<std::string> raw = std::nullopt);
  // The task that hands a live harness's events to the hub until its stream ends, on the chat's queue.
  // Spawned, never awaited.
  rt::awaitable<void> pump(std::string session_id, SessionPtr session, LiveAdapter live);
  // Records what the user sent as a completed user-message item; nothing for no blocks.
  rt::awaitable<void> log_user_message(std::string session_id, SessionPtr session, adapters::ContentBlocks content);
  // Records a usage report of the chat's harness; answers it with the chat's accumulated spend written in.
  // The chat's usage changes on its queue, the sample is stored on the blocking pool.
  rt::awaitable<protocol::events::UsageInfo> record_usage_report(std::string session_id, SessionPtr session,
                                                                 protocol::events::UsageInfo usage);

  // ---- what a client sets through the log

  // Trimmed (InvalidParams "a title can't be blank"); logged as the chat's title event.
  rt::awaitable<Result<void>> set_title(std::string session_id, std::string title);
  // A link to the issue a chat already has, given without a pull request, keeps the chat's one.
  rt::awaitable<Result<void>> set_issue(std::string session_id, std::optional<protocol::issues::IssueLink> issue);
  // Links the chat to the first issue reference of a message, unless it has an issue already.
  rt::awaitable<void> link_first_issue(std::string session_id, SessionPtr session,
                                       std::optional<protocol::issues::IssueLink> link);

  // ---- reading a chat's events

  // Subscribes one connection to a chat and queues, before any live event of the subscription, either the
  // logged events after `since_seq` (a replay) or the chat's state (a snapshot); no event is missed or sent
  // twice. The notification is in `conn` before this returns. Starts a full-level chat's harness in the
  // background when it has none.
  rt::awaitable<Result<void>> attach_tail(std::string session_id, std::string subscription_id,
                                          std::optional<std::uint64_t> since_seq, bool status_level,
                                          std::optional<std::uint64_t> tail_items, std::uint64_t conn_id,
                                          subs::ConnSender conn);
  // attach_tail, done before this returns when nothing of it waits: a replay from the texts kept by earlier
  // replays, with the event hold and room in `conn` free now (no hop to another task or thread). Otherwise
  // attach_tail's awaitable, which does it all.
  std::variant<Result<void>, rt::awaitable<Result<void>>> attach(std::string session_id, std::string subscription_id,
                                                                 std::optional<std::uint64_t> since_seq,
                                                                 bool status_level,
                                                                 std::optional<std::uint64_t> tail_items,
                                                                 std::uint64_t conn_id, subs::ConnSender conn);
  // Ends one subscription, silently.
  void detach(std::uint64_t conn_id, const std::string& subscription_id);
  // One page of the chat's transcript ending before `before`: {items, messages, start}. NotFound "unknown
  // session {id}" for a chat that is not loaded. Blocks (log reads): call it where blocking is allowed.
  Result<json::Value> snapshot_items(std::string_view session_id, std::uint32_t before, std::uint32_t max_items);
  // One page of the chat's stored events (EventLog::read_page); none when the chat is not loaded. Blocks
  // (log reads): call it where blocking is allowed.
  std::optional<Result<core::eventlog::EventPage>> events_page(std::string_view session_id, std::uint64_t after_seq,
                                                               std::optional<std::uint64_t> offset,
                                                               std::uint64_t max_bytes);
  // The same page from the page cache alone (EventLog::read_page_cached), fine on an event-loop worker:
  // none when it would wait, or when the chat is not loaded (events_page then says which).
  std::optional<Result<core::eventlog::EventPage>> cached_events_page(std::string_view session_id,
                                                                      std::uint64_t after_seq,
                                                                      std::optional<std::uint64_t> offset,
                                                                      std::uint64_t max_bytes);

 private:
  friend struct EngineLocksForTests;

  // apply_event's work, on the chat's queue.
  rt::awaitable<Result<void>> apply_on_queue(std::string session_id, SessionPtr session,
                                             protocol::events::EventPayload payload, std::optional<std::string> raw,
                                             bool only_if_default_title, bool hold_delivery);
  // apply_on_queue, hopping onto the chat's queue unless the caller is on it. Looks where it is called:
  // await it where it is made.
  rt::awaitable<Result<void>> apply_where_queued(std::string session_id, SessionPtr session,
                                                 protocol::events::EventPayload payload, std::optional<std::string> raw,
                                                 bool only_if_default_title, bool hold_delivery);
  // The harness ended its turn, or stopped by itself: the approvals that can no longer be answered expire.
  rt::awaitable<void> retire_turn_approvals(std::string session_id, SessionPtr session, std::string turn);
  rt::awaitable<void> retire_session_approvals(std::string session_id, SessionPtr session);
  // The pump's loop, on the chat's queue.
  rt::awaitable<void> pump_on_queue(std::string session_id, SessionPtr session, LiveAdapter live);
  // The pump's end: a harness that stopped by itself is let go and its stop logged; its process row goes.
  rt::awaitable<void> let_go(std::string session_id, SessionPtr session, LiveAdapter live,
                             std::optional<std::string> last_error);
  // Attach under the event hold: the subscription registered, and the notification line it gets first.
  struct Notification {
    text::Line line;
    subs::Registration registration = 0;
  };
  rt::awaitable<Notification> notification(std::string session_id, SessionPtr session, std::string subscription_id,
                                           std::optional<std::uint64_t> since_seq, bool status_level,
                                           std::optional<std::uint64_t> tail_items, std::uint64_t conn_id,
                                           subs::ConnSender conn, std::optional<core::eventlog::SnapshotRead> prepared,
                                           bool from_index);
  // attach's part done at once; none when some of it would wait.
  std::optional<Result<void>> attach_now(const std::string& session_id, const std::string& subscription_id,
                                         std::optional<std::uint64_t> since_seq, bool status_level,
                                         std::uint64_t conn_id, subs::ConnSender& conn);
  // After an attach: a full-level open of a chat without a harness brings one up, in the background.
  void wake_opened(const std::string& session_id, const SessionPtr& session, bool status_level);
  // A usage report's account windows and sample stored, against the chat's previous report; the increment
  // the sample adds to the chat's totals, if any. Blocks (database).
  std::optional<core::db::UsageTotals> record_usage_sample(const std::string& session_id, const DaemonSession& session,
                                                           const protocol::events::UsageInfo& usage,
                                                           const std::optional<protocol::events::UsageInfo>& previous);
  std::uint64_t now_ms() const;

  const rt::Executor ex_;
  const std::shared_ptr<core::db::SessionStore> db_;
  const std::shared_ptr<core::db::UsageStore> usage_;
  const std::shared_ptr<core::db::ProcessStore> processes_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  const Ports ports_;
  const std::shared_ptr<ChatTable> table_;
  const std::shared_ptr<Approvals> approvals_;
  const std::shared_ptr<PromptMarks> prompt_marks_;
  const Clock wall_clock_ms_;
  std::vector<std::weak_ptr<ChatObserver>> observers_;  // fixed once the engine is made
  BringUp bring_up_;                                    // fixed once the engine is made
  // Bounds the cold snapshot preparations of attach running at once; never closed, acquiring only waits.
  rt::Semaphore snapshot_preparations_{kSnapshotPreparations};
  // The hub's back-off: until this steady-clock time, event-log appends run on the blocking pool (a slow
  // append moves them there for a while; the logs share a disk).
  std::atomic<std::chrono::steady_clock::rep> inline_appends_from_{0};
};

}  // namespace qz::engine
