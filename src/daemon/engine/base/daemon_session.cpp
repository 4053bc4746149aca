/*
 * Carries out the waits, copies and hand-overs behind a loaded chat. Coroutines that wait for a
 * harness's event pump subscribe to a watch first and check the state after, so no wake-up between
 * the two is lost. Work is folded into a private record on the chat's queue, and other threads
 * read a frozen copy of it joined with a seq stored apart. The record, the harness slot and the
 * cached agent message are copied out under their own mutexes, so callers go on without a lock.
 */
#include "daemon/engine/base/daemon_session.hpp"

#include <algorithm>
#include <vector>

#include "daemon/engine/base/agent_message.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/workers.hpp"

namespace qz::engine {

using protocol::session::SessionMeta;

rt::awaitable<Result<void>> LiveAdapter::stop_own() const {
  // Other chats may be using the same runtime, so it isn't stopped from here; letting go of the
  // lease is this chat's part.
  if (lease) co_return ok();
  auto op = adapter->stop();
  auto r = co_await std::move(op);
  co_return r;
}

void PumpProgress::attach(std::shared_ptr<const std::atomic<std::uint64_t>> queued) {
  {
    std::lock_guard l(m_);
    queued_ = std::move(queued);
  }
  // Wakes waiters that came before there was a counter, which now take their target from it. Sent
  // once the mutex is free, as they lock it next.
  tx_.send(true);
}

void PumpProgress::handed_one() {
  // Counted before the look at waiters_, while caught_up counts itself before it looks at handed_:
  // either the pump sees the waiter or the waiter sees the new count. Swapping the two lines could
  // leave a waiter asleep.
  handed_.fetch_add(1);
  if (waiters_.load() > 0) tx_.send(true);
}

void PumpProgress::ended() {
  ended_.store(true);
  tx_.send(true);
}

rt::awaitable<void> PumpProgress::caught_up(std::shared_ptr<PumpProgress> p) {
  // Counted before the first look: the pump, having counted an event, then sees a waiter and wakes it.
  p->waiters_.fetch_add(1);
  // Takes the waiter off the count on every way out, also when the coroutine is destroyed while it
  // waits.
  struct Leave {
    PumpProgress& p;
    ~Leave() { p.waiters_.fetch_sub(1); }
  } leave{*p};
  auto rx = p->tx_.subscribe();
  std::optional<std::uint64_t> target;
  for (;;) {
    if (p->ended_.load()) co_return;
    // The target is taken once and then stands: with 7 queued and 5 handed on, the wait ends after
    // two more, however many are queued meanwhile. Without that, a busy harness could hold a
    // prompt back for as long as it emits.
    if (!target) {
      std::lock_guard l(p->m_);
      if (p->queued_) target = p->queued_->load(std::memory_order_acquire);
    }
    if (target && p->handed_.load() >= *target) co_return;
    const bool more = co_await rx.changed();
    if (!more) co_return;
  }
}

rt::awaitable<void> Retirement::wait(std::shared_ptr<const Retirement> r) {
  auto rx = r->tx_.subscribe();
  // The value is looked at before the first wait: if raise() came before the subscription, no
  // further change would follow.
  while (!rx.get()) {
    const bool more = co_await rx.changed();
    if (!more) co_return;
  }
}

DaemonSession::DaemonSession(const rt::Executor& ex, SessionMeta m, std::shared_ptr<core::eventlog::EventLog> l,
                             checkouts::SessionWork w)
    : DaemonSession(ex, std::make_unique<SessionMeta>(std::move(m)), std::move(l), std::move(w)) {}

// Chats go round the workers as connections do: a chat's pump need not share a core with every other
// chat's, nor with the writers of the clients that watch it.
DaemonSession::DaemonSession(const rt::Executor& ex, std::unique_ptr<SessionMeta> m,
                             std::shared_ptr<core::eventlog::EventLog> l, checkouts::SessionWork w)
    : serial(rt::make_serial(rt::next_worker(ex))),
      log(std::move(l)),
      meta_(std::move(m)),
      work_published_(std::make_shared<const checkouts::SessionWork>(std::move(w))),
      work_seq_(work_published_->seq) {}

rt::awaitable<void> DaemonSession::on_usage(UsageEdit step) {
  return rt::on_strand(serial, usage_step(std::move(step)));
}

rt::awaitable<void> DaemonSession::usage_step(UsageEdit step) {
  // The step gets both optionals by reference, so both boxes must exist before it runs, even if it
  // leaves them empty.
  if (!usage_) usage_ = std::make_unique<std::optional<protocol::events::UsageInfo>>();
  if (!usage_totals_) usage_totals_ = std::make_unique<std::optional<core::db::UsageTotals>>();
  step(*usage_, *usage_totals_);
  co_return;
}

void DaemonSession::start_usage_totals(std::optional<core::db::UsageTotals> totals) {
  // None held reads as none: the first usage step makes the empty box.
  usage_totals_.reset();
  if (totals) usage_totals_ = std::make_unique<std::optional<core::db::UsageTotals>>(std::move(totals));
}

SessionMeta DaemonSession::meta_copy() const {
  std::lock_guard g(meta_mutex_);
  return *meta_;
}

std::uint64_t DaemonSession::meta_version() const { return meta_version_.load(std::memory_order_acquire); }

std::pair<std::uint64_t, SessionMeta> DaemonSession::versioned_meta_copy() const {
  std::lock_guard g(meta_mutex_);
  // A relaxed load is enough, as the version is written under this same mutex.
  return {meta_version_.load(std::memory_order_relaxed), *meta_};
}

// Two restarts that share start 3 both call with 3: with 2 recorded, the first gets true and the
// second false. A call with 5 after that covers start 4 as well.
bool DaemonSession::record_starts(std::uint64_t starts) {
  if (starts <= starts_recorded_) return false;
  starts_recorded_ = starts;
  return true;
}

std::optional<LiveAdapter> DaemonSession::live_copy() {
  std::lock_guard g(live_mutex_);
  return live_;
}

std::optional<KnownHarnessId> DaemonSession::known_harness_id() {
  std::lock_guard g(live_mutex_);
  if (!harness_id_) return std::nullopt;
  return *harness_id_;
}

void DaemonSession::wrote_harness_id(std::optional<std::string> stored) {
  std::lock_guard g(live_mutex_);
  // The new entry also drops the mark of an earlier wire log scan that found nothing.
  harness_id_ = std::make_unique<KnownHarnessId>(KnownHarnessId{std::move(stored), std::nullopt});
}

void DaemonSession::read_harness_id(std::optional<std::string> stored) {
  std::lock_guard g(live_mutex_);
  // A first read is kept even when it found none. After that, an id read fills a known none and
  // drops its scan mark, while a read of none changes nothing.
  if (!harness_id_) harness_id_ = std::make_unique<KnownHarnessId>(KnownHarnessId{std::move(stored), std::nullopt});
  else if (!harness_id_->stored && stored) *harness_id_ = KnownHarnessId{std::move(stored), std::nullopt};
}

void DaemonSession::wire_log_without_id(std::uint64_t last_seq) {
  std::lock_guard g(live_mutex_);
  if (harness_id_ && !harness_id_->stored) harness_id_->wire_log_without_id_at = last_seq;
}

checkouts::SessionWork& DaemonSession::work_on_queue() {
  if (!work_) {
    // Only folds publish, and only on this queue: the published record is the newest but for its seq.
    work_ = std::make_unique<checkouts::SessionWork>(*published_work());
    work_->seq = std::max(work_->seq, work_seq_.load(std::memory_order_acquire));
  }
  return *work_;
}

void DaemonSession::fold_work_on_queue(const protocol::events::Event& event) {
  auto& work = work_on_queue();
  // An event that moves only the seq costs no copy: after a record published at 10 and two such
  // events, readers get that record with seq 12.
  if (work.fold(event)) publish_work();
  work_seq_.store(work.seq, std::memory_order_release);
}

void DaemonSession::publish_work() {
  // Copied before the lock is taken, so readers wait for a pointer swap at most, not for the copy.
  auto published = std::make_shared<const checkouts::SessionWork>(*work_);
  std::lock_guard g(work_mutex_);
  work_published_.swap(published);
  // The record replaced goes with `published`, outside the lock (or with the last of its readers).
}

std::shared_ptr<const checkouts::SessionWork> DaemonSession::published_work() const {
  std::lock_guard g(work_mutex_);
  return work_published_;
}

checkouts::SessionWork DaemonSession::work_copy() const {
  // The seq first: the record published by then holds every change up to it, perhaps more.
  const std::uint64_t seq = work_seq_.load(std::memory_order_acquire);
  checkouts::SessionWork copy = *published_work();
  // Either may be ahead: the record, if a fold published between the two reads, or the seq, if the
  // latest folds changed nothing else.
  copy.seq = std::max(copy.seq, seq);
  return copy;
}

std::optional<LiveAdapter> DaemonSession::take_live() {
  std::lock_guard g(live_mutex_);
  // Noted while the slot's mutex is held: whoever sees the new count and then looks at the slot
  // waits here and finds it empty.
  journal_.note(this);
  return std::exchange(live_, std::nullopt);
}

std::pair<std::uint64_t, std::uint64_t> DaemonSession::last_change() const {
  auto w = published_work();
  return {w->last_change_seq, w->last_change_ms};
}

void DaemonSession::know_agent_message(std::optional<std::string> text) {
  std::lock_guard g(agent_message_mutex_);
  agent_message_cache_.emplace(std::move(text));
}

SummaryCarry* DaemonSession::summary_carry_under_event_hold(bool make) {
  if (!summary_carry_ && make) summary_carry_ = std::make_unique<SummaryCarry>();
  return summary_carry_.get();
}

std::optional<std::optional<std::string>> DaemonSession::cached_agent_message() {
  std::lock_guard g(agent_message_mutex_);
  return agent_message_cache_;
}

std::optional<std::string> DaemonSession::last_agent_message() {
  if (auto known = cached_agent_message()) return *known;
  std::uint64_t last_seq = 0;
  {
    // Only the number is taken under the lock; the file reads below would hold up everyone who
    // needs the record.
    std::lock_guard g(meta_mutex_);
    last_seq = meta_->last_seq;
  }
  // Goes from the end and stops at the first agent message, even one whose text is empty.
  auto newest = [](const std::vector<protocol::events::Event>& events) -> std::optional<std::string> {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (auto t = engine::agent_message_text(*it)) return t;
    return std::nullopt;
  };
  // With last_seq 5000 this reads on from 3976, and the whole log is read only if that tail has no
  // agent message. At 1024 or less the first read starts at 0 and isn't repeated.
  std::optional<std::string> found = newest(log->read_since(last_seq > 1024 ? last_seq - 1024 : 0));
  if (!found && last_seq > 1024) found = newest(log->read_since(0));
  // The cache may have been filled during the file reads, perhaps with a later message: that
  // answer stays and what was found here is dropped.
  std::lock_guard g(agent_message_mutex_);
  // "None found" is an answer too: the log is not read again for it.
  if (!agent_message_cache_) agent_message_cache_.emplace(std::move(found));
  return *agent_message_cache_;
}

}  // namespace qz::engine
