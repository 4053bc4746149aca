#pragma once
// One loaded chat: its record, work, running harness, usage and newest agent message.
//
// The chat's own queue (`serial`, a serial executor of its own over one worker) is where its events are
// applied (the hub hops there; its harness's event pump runs there), and the only place its usage report
// and totals and its work record are touched: what runs there never overlaps, so they need no lock. The
// queue may outlive the runtime (a chat may be let go after the daemon stopped): it keeps nothing of the
// runtime's but the executor it posts to.
//
// What a queue cannot replace keeps a lock. A step on the queue lets other work on it in at each of its
// waits, so what must stay whole across a wait keeps an async hold; what other chats' code reads at once
// (listings, lookups, the reaper, across every chat) would have to hop onto each chat's queue and wait,
// so it keeps a short mutex.
//
// Its locks, what each guards, and why the queue can't. Four async holds, kept across waits, where the
// queue would let the next step in:
//   turn      one turn at a time: a prompt or steer around its adapter call until the user's message is
//             logged; the event pump around each hand-over of a harness event to the hub; the count of
//             recorded harness starts (`record_starts`). Held across the harness's answer and the hub.
//   events    the order of the chat's events: the hub while it appends, applies and publishes one; attach
//             while it reads the log and registers its subscription; a fork while it copies the log. Also
//             the subscription list the hub publishes through. The queue orders the hub's steps, but
//             attach and fork read the log on the blocking pool under it, and appends go there for a
//             while after a slow one.
//   live      bringing the harness up or down (bring-up, idle stop, account switch, put-away release).
//             Held across the harness's start and stop.
//   reviews   one review send or reviewed-watermark change at a time. Held across the send.
// Five short mutexes, each held only inside the operation that names it, never across an await, an adapter
// call or a database call (callers copy what they need and work on the copy):
//   meta      the record and its version (the version also reads without it). Its readers are mostly
//             across chats (listings, lookups, the reaper, worktrees, reviews, push, collaboration waits):
//             on the queue each would wait for every chat's queue in turn, so they keep a lock whoever
//             writes; a published copy instead would cost a copy of the record per event, as the hub
//             writes it on every event, and spare no reader any work (they copy or look at a field).
//             Its writers: the hub applying an event, on the queue; and, off it, the writers that change
//             a database column and the record as one step under `row` on the blocking pool (the viewer
//             fields, the approval mode, archive): a step on the queue would let a whole-row write in at
//             its wait for the database, which then lands the old value after the new one. The account
//             switch (under the live and turn holds, with its database write and undo), the idle state
//             after an archive's stop and the reviewed mark after a review send (under the reviews hold)
//             could hop onto the queue, but would keep the lock for the readers and change nothing they
//             see;
//   row       no memory: writes of the chat's database row from its record, so they land in record order;
//             held on the blocking pool around the write, where a queue's step can't wait without letting
//             the next write in, and taken by parts off the queue too;
//   work      only the pointer to the published work record (folders, changed files, worktrees made):
//             the record is folded on the queue, and a copy published when more than its seq changed;
//             readers across chats (the worktree attribution, reviews, put-away) copy the pointer and read
//             the record, which never changes, outside the lock;
//   message   the cached text of the newest agent message; read at once by listings, filled on the
//             blocking pool;
//   harness   the live adapter slot. Its readers copy the slot (a few shared pointers) across chats
//             (lookups, listings, the reaper, the ports, worktree attribution, put-away, approvals), so it
//             keeps a lock as `meta` does. Its writers: the pump's end, on the queue; and, off it, each in
//             one step with a test that a hop would split: bring-up's install, under the table's lock
//             with its check that the chat is still the one loaded (SessionTable::with_current: a hop
//             would let the chat be let go between the check and the install); a new chat's first
//             install, before it is shared; the idle stop, which empties it only while the chat is idle
//             and nobody else holds the handle, and the account switch's take with the same idle test
//             and its undo (both under the live and turn holds); the takes of archive and of exit.
//             It also guards what is known of the chat's harness session id, only copied or set in passing.
// The transcript index has a lock of its own; `bring_ups` and `last_event_ms` are atomics.
//
// Order where two are held: live before turn, turn before events (the async holds); row before meta,
// harness before meta (the short ones). No short mutex is held while an async hold is awaited.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"
#include "core/db/usage.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "daemon/engine/base/change_journal.hpp"
#include "daemon/engine/base/paging.hpp"
#include "daemon/engine/base/replay_texts.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "daemon/engine/base/summary_carry.hpp"
#include "protocol/session.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/watch.hpp"

namespace qz::subs {
class ChatSubs;
}

namespace qz::engine {

// Raised once the chat's event pump has let a harness go: its slot emptied, or found taken by a successor.
class Retirement {
 public:
  void raise() { tx_.send(true); }
  // Returns once `r` is raised.
  static rt::awaitable<void> wait(std::shared_ptr<const Retirement> r);

 private:
  rt::WatchSender<bool> tx_{rt::Watch<bool>::channel(false).first};
};

// How far a harness's event pump has got against what the harness's adapter queued: a prompt waits until
// the events its adapter emitted while taking it (its turn's start) are handed on, so they are in the log
// before the prompt is answered.
class PumpProgress {
 public:
  // By the pump: once it holds the harness's stream, after each event it handed on, and at its end.
  void attach(std::shared_ptr<const std::atomic<std::uint64_t>> queued);
  void handed_one();
  void ended();
  // Returns once the pump has handed on every event queued when this was called (counted when the pump
  // takes the stream, if it has not yet), or has ended.
  static rt::awaitable<void> caught_up(std::shared_ptr<PumpProgress> p);

 private:
  std::mutex m_;  // guards queued_
  std::shared_ptr<const std::atomic<std::uint64_t>> queued_;
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<bool> ended_{false};
  // Waiters are woken only while there are any: the pump pays an atomic load per event, not a wake-up.
  std::atomic<int> waiters_{0};
  rt::WatchSender<bool> tx_{rt::Watch<bool>::channel(false).first};
};

// A chat's running harness. Copies share the adapter, the handle and the lease; the handle's identity tells
// this live adapter from its successor. The last copy's end releases the lease.
struct LiveAdapter {
  std::shared_ptr<adapters::Adapter> adapter;
  adapters::HandlePtr handle;
  std::string cwd;
  std::optional<std::string> repo_root;
  std::shared_ptr<RuntimeLease> lease;
  // Raised by the harness's event pump once it let the harness go.
  std::shared_ptr<Retirement> retired = std::make_shared<Retirement>();
  // Kept by the harness's event pump.
  std::shared_ptr<PumpProgress> pumped = std::make_shared<PumpProgress>();

  // Stops the harness through the adapter, unless it runs in a shared runtime (a lease): then nothing.
  rt::awaitable<Result<void>> stop_own() const;
};

// What a chat's process knows of the harness session id the chat resumes from, so that asking again needs
// neither the database nor the wire log.
struct KnownHarnessId {
  // The id the chat's row holds (none: it holds none), as this process last read or wrote it.
  std::optional<std::string> stored;
  // The log's last seq when a scan of the chat's wire log found no id: the wire log is written only with an
  // appended event, so while the log's last seq stands there a scan would find none again.
  std::optional<std::uint64_t> wire_log_without_id_at;
};

class DaemonSession {
 public:
  // The chat's queue runs on the worker of `ex`.
  DaemonSession(const rt::Executor& ex, protocol::session::SessionMeta meta,
                std::shared_ptr<core::eventlog::EventLog> log, checkouts::SessionWork work);
  // The same, taking over a record already in an allocation of its own (never null).
  DaemonSession(const rt::Executor& ex, std::unique_ptr<protocol::session::SessionMeta> meta,
                std::shared_ptr<core::eventlog::EventLog> log, checkouts::SessionWork work);

  // The chat's own queue (the top of this file).
  const rt::Executor serial;
  const std::shared_ptr<core::eventlog::EventLog> log;
  // Harness starts installed by bring-ups so far: concurrent restarts of a stopped chat share one start and
  // record it once (`record_starts`).
  std::atomic<std::uint64_t> bring_ups{0};
  // Wall-clock ms of the chat's last sign of use: made, brought live, an event of its harness, or found in
  // use by the idle reaper. Written without a lock; the last write wins.
  std::atomic<std::uint64_t> last_event_ms{0};

  // The folded transcript that `session.items` pages, caught up from the log on each read.
  events::TranscriptIndex transcript;
  // Under the event hold: the texts of the newest events as the last replays sent them.
  ReplayTexts replay_texts;

  // ---- the chat's async holds, kept across waits (what each guards and their order: the top of this file)
  // One turn at a time.
  rt::awaitable<rt::MutexGuard> hold_turn() { return turn_lock_.lock(); }
  // The turn hold when it is free now; none when someone has it.
  std::optional<rt::MutexGuard> try_hold_turn() { return turn_lock_.try_lock(); }
  // One event appended, applied and published at a time.
  rt::awaitable<rt::MutexGuard> hold_events() { return event_lock_.lock(); }
  // The event hold when it is free now; none when someone has it.
  std::optional<rt::MutexGuard> try_hold_events() { return event_lock_.try_lock(); }
  // Bringing the harness up or down.
  rt::awaitable<rt::MutexGuard> hold_live() { return live_lock_.lock(); }
  // The chat's reviews.
  rt::awaitable<rt::MutexGuard> hold_reviews() { return review_lock_.lock(); }
  // Under the event hold: the chat's subscription list the hub publishes through, kept between events.
  std::shared_ptr<subs::ChatSubs>& subscribers_under_event_hold() { return subscribers_; }
  // Called under the turn hold: whether `starts` bring-ups are news to the record of started harnesses,
  // which then counts them; false when a restart already recorded them.
  bool record_starts(std::uint64_t starts);

  // ---- the record
  protocol::session::SessionMeta meta_copy() const;
  // Runs `f(const SessionMeta&)` or `f(SessionMeta&)` under the record's lock; answers what it answers.
  template <class F>
  decltype(auto) read_meta(F&& f) const {
    std::lock_guard g(meta_mutex_);
    return std::forward<F>(f)(std::as_const(*meta_));
  }
  // Every change goes through here, and advances the record's version.
  template <class F>
  decltype(auto) update_meta(F&& f) {
    std::lock_guard g(meta_mutex_);
    meta_version_.fetch_add(1, std::memory_order_release);
    journal_.note(this);
    return std::forward<F>(f)(*meta_);
  }
  // The record's version: it moves whenever update_meta may have changed the record.
  std::uint64_t meta_version() const;
  // Moves whenever any chat's record or harness slot may change (those of every chat in the process): while
  // it stands still, what was read of them still holds.
  static std::uint64_t changes() { return journal_.count(); }
  // The chats of the changes after count `after` up to `upto` (change_journal.hpp): only a hint of which
  // to look at, as a chat let go may leave its address to another; none when too many changes were made.
  static std::optional<std::vector<const void*>> changed(std::uint64_t after, std::uint64_t upto) {
    return journal_.changed(after, upto);
  }
  // A copy of the record with its version, read together.
  std::pair<std::uint64_t, protocol::session::SessionMeta> versioned_meta_copy() const;

  // Runs `f()` holding the chat's row: writes of the chat's row from its record, each reading the record
  // under the hold, then land in the order of the records they carry, the newest last.
  template <class F>
  decltype(auto) with_row(F&& f) {
    std::lock_guard row(row_mutex_);
    return std::forward<F>(f)();
  }

  // ---- the work record: folded on the chat's queue, read by anyone from what was published last
  // On the chat's queue: folds `event` into the record, and publishes it when more than its seq changed.
  void fold_work_on_queue(const protocol::events::Event& event);
  // The record as last published, with the seq folded in since.
  checkouts::SessionWork work_copy() const;
  // (last_change_seq, last_change_ms) of the work record, read together.
  std::pair<std::uint64_t, std::uint64_t> last_change() const;

  // ---- the running harness
  std::optional<LiveAdapter> live_copy();
  // Empties the slot; answers what it held.
  std::optional<LiveAdapter> take_live();
  // Runs `f(std::optional<LiveAdapter>&)` under the harness's lock.
  template <class F>
  decltype(auto) with_live(F&& f) {
    std::lock_guard g(live_mutex_);
    journal_.note(this);
    return std::forward<F>(f)(live_);
  }

  // ---- the harness session id it resumes from (resume.hpp reads and fills it), under the harness's lock
  // None until the row's id was read or written by this process.
  std::optional<KnownHarnessId> known_harness_id();
  // The row's id as just written: replaces what was known.
  void wrote_harness_id(std::optional<std::string> stored);
  // The row's id as read before: it never replaces a known id, which a write since the read may have set.
  void read_harness_id(std::optional<std::string> stored);
  // A scan of the wire log, begun when the log's last seq was `last_seq`, found no id; kept only while the
  // row is known to hold none.
  void wire_log_without_id(std::uint64_t last_seq);

  // ---- usage, kept on the chat's queue
  using UsageEdit = std::function<void(std::optional<protocol::events::UsageInfo>& usage,
                                       std::optional<core::db::UsageTotals>& totals)>;
  // Runs `step(usage, totals)` on the chat's queue: the last usage report and the running totals.
  rt::awaitable<void> on_usage(UsageEdit step);
  // The totals the chat starts with; only before the chat is shared.
  void start_usage_totals(std::optional<core::db::UsageTotals> totals);

  // ---- the newest agent message
  // The text of the chat's newest agent message; reads the log once, then answers from the cache. Blocks
  // (file reads): call it where blocking is allowed.
  std::optional<std::string> last_agent_message();
  // The answer is known (from a load, or none): the log is not read for it.
  void know_agent_message(std::optional<std::string> text);
  // Whether the answer is known without reading the log, and what it is.
  std::optional<std::optional<std::string>> cached_agent_message();

  // ---- the boot summary carried along (summary_carry.hpp)
  // Under the event hold: the chat's carry, made when `make` and there is none yet (a chat's first turn
  // end); null before. Never replaced once made, so tasks started after it was made may keep the pointer
  // while they keep the chat.
  SummaryCarry* summary_carry_under_event_hold(bool make);

 private:
  friend struct SessionLocksForTests;

  rt::Mutex event_lock_;                         // events
  rt::Mutex live_lock_;                          // live
  rt::Mutex turn_lock_;                          // turn
  rt::Mutex review_lock_;                        // reviews
  std::uint64_t starts_recorded_ = 0;            // under turn_lock_
  std::shared_ptr<subs::ChatSubs> subscribers_;  // under event_lock_
  mutable std::mutex meta_mutex_;                // meta
  // Apart from the chat: start-up reads every record into an allocation of its own and hands it over.
  std::unique_ptr<protocol::session::SessionMeta> meta_;
  std::atomic<std::uint64_t> meta_version_{1};  // written under meta_mutex_
  inline static ChangeJournal journal_;         // of every chat of the process
  std::mutex row_mutex_;                        // row: guards the database row's write order, no member
  // The record folds go into, on serial; copied from the published one by the first fold: until a chat's
  // first event that one is the record, and most loaded chats take none in a run.
  std::unique_ptr<checkouts::SessionWork> work_;
  mutable std::mutex work_mutex_;  // work: only the pointer below, copied or swapped
  std::shared_ptr<const checkouts::SessionWork> work_published_;
  // work_'s seq, stored after a fold's record is published: every event a published record holds is in it.
  std::atomic<std::uint64_t> work_seq_{0};
  // The record folds go into, made on first use; on serial.
  checkouts::SessionWork& work_on_queue();
  // Publishes work_, on serial.
  void publish_work();
  std::shared_ptr<const checkouts::SessionWork> published_work() const;
  std::mutex agent_message_mutex_;                                 // message
  std::optional<std::optional<std::string>> agent_message_cache_;  // outer none: not computed yet
  std::unique_ptr<SummaryCarry> summary_carry_;                    // under event_lock_
  std::mutex live_mutex_;                                          // harness
  std::optional<LiveAdapter> live_;
  // Made on first use: most loaded chats are never resumed in a run.
  std::unique_ptr<KnownHarnessId> harness_id_;  // under live_mutex_
  // The step of on_usage, on the queue; the caller keeps the chat until it ends.
  rt::awaitable<void> usage_step(UsageEdit step);
  // Made by the first usage step: most loaded chats never report usage in a run, and a report is large.
  std::unique_ptr<std::optional<protocol::events::UsageInfo>> usage_;  // on serial
  // Made by the first totals or usage step, for the same reason: a chat without usage history holds none.
  std::unique_ptr<std::optional<core::db::UsageTotals>> usage_totals_;  // on serial

 public:
  // The chat's own tasks: its event pump, bring-ups, title generation, automatic answers, worktree setup.
  // Stopped once the chat is archived or deleted, and at daemon exit; declared last, so it is stopped
  // before any member a task may still touch goes.
  rt::TaskGroup tasks;
};

using SessionPtr = std::shared_ptr<DaemonSession>;

}  // namespace qz::engine
