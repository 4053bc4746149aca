/*
 * Delivers each published event to a chat's subscriptions and keeps the session-list version that
 * long-polls wait on. A publication takes the chat's immutable list from targets(), serialises the
 * event at most once, and offers it to one subscription after another; a full connection queue
 * turns that subscription over to a drainer task. Entries, the per-chat and per-connection indexes
 * and the published lists change together under the registry mutex, mostly through remove_locked
 * and refresh_chat_locked. Subscriptions that could not take an event are gathered during the loop
 * and removed after it, when the registry mutex may be taken.
 */
#include "daemon/engine/subs/registry.hpp"

#include <vector>

#include "support/rt/rt.hpp"
#include "support/rt/watch.hpp"

namespace qz::subs {

namespace {

// Indexes into EventPayload: turn_started, turn_completed, turn_failed, state_changed (6), approval_requested,
// approval_resolved, session_title, session_issue, session_limit (16), notice, agent_message (20).
constexpr bool kStatusKinds[] = {true,  true,  true,  false, false, false, true,  true,  true, true,  true, false,
                                 false, false, false, false, true,  true,  false, false, true, false, false};

// Hands a subscription's events to its connection in order once the connection queue has room again,
// starting with `line` (the event that did not fit), then the backlog; ends when the backlog is empty.
rt::awaitable<void> drain(SubscriptionPtr sub, text::Line line) {
  for (;;) {
    auto send = sub->conn.send(std::move(line));
    bool sent = co_await std::move(send);
    PublishedPtr next;
    {
      // Taken after the wait, so the mutex is not held across a suspension. Both ways out leave
      // `next` empty: a failed send, which clears the backlog, and a backlog that ran dry.
      std::lock_guard l(sub->m);
      if (!sent) {
        sub->closed = true;
        sub->backlog.clear();
      } else if (sub->backlog.empty()) {
        // Cleared under the same lock that found the backlog empty. An offer that got the lock
        // earlier has its event in the backlog and is seen here; a later one finds `draining`
        // false and sends directly, behind the line just queued. Clearing it outside the lock
        // could strand an event.
        sub->draining = false;
      } else {
        next = std::move(sub->backlog.front());
        sub->backlog.pop_front();
      }
    }
    if (!next) co_return;
    line = text::Line(sub->prefix, std::move(next));
  }
}

// Offers one event to one subscription; false when it lags (backlog full or connection gone). `hold`: the
// line waits on the connection queue, its writer not woken, until release.
bool offer(rt::TaskGroup& tasks, const rt::Executor& ex, const SubscriptionPtr& sub, PublishedPtr ev, bool hold) {
  if (sub->closed.load(std::memory_order_acquire)) return false;
  // A drainer clears `draining` as its very last step, after its last line is on the connection.
  if (sub->draining.load(std::memory_order_acquire)) {
    std::lock_guard l(sub->m);
    if (sub->closed) return false;
    // Looked at again because the drainer may have finished between the first read and the lock;
    // the event then goes straight to the connection.
    if (sub->draining) {
      // The line the drainer itself holds is not counted: with 64 events in the backlog, 65 are
      // waiting behind the connection queue, and the next one makes the subscription lag.
      if (sub->backlog.size() >= kSubscriptionQueue) return false;
      sub->backlog.push_back(std::move(ev));
      return true;
    }
  }
  // Not draining: only this chat's publication touches the connection sender now.
  text::Line line(sub->prefix, std::move(ev));
  // The full case goes on to hand `line` to the drainer, so it relies on a refused send leaving
  // the line unmoved.
  switch (hold ? sub->conn.try_send_held(std::move(line)) : sub->conn.try_send_last(std::move(line))) {
    case rt::TrySend::sent:
      // Closed meanwhile: close()'s wake may have come before this line, and release no longer finds it.
      if (hold && sub->closed.load()) sub->conn.wake(false);
      return true;
    case rt::TrySend::closed: {
      std::lock_guard l(sub->m);
      sub->closed = true;
      return false;
    }
    case rt::TrySend::full: break;
  }
  {
    std::lock_guard l(sub->m);
    if (sub->closed) return false;
    // Set before the spawn: a drainer that runs at once may finish and clear the flag before spawn
    // returns. Setting it afterwards would leave it true with no drainer, and later events would
    // pile up until the subscription lagged.
    sub->draining = true;
  }
  // Spawned holding no lock: the drainer may start on this thread.
  auto task = tasks.spawn(ex, drain(sub, std::move(line)));
  std::lock_guard l(sub->m);
  // close() may have run between the spawn and this lock, when `drainer` did not hold this task
  // yet, so its abort missed it.
  if (sub->closed) task.abort();
  else sub->drainer = std::move(task);
  return true;
}

}  // namespace

void Subscription::close() {
  std::lock_guard l(m);
  closed = true;
  backlog.clear();
  drainer.abort();
  // Lines held on the connection still go out; posted, as the registry mutex may be held.
  conn.wake(false);
}

// An index past the table's 23 entries counts as not a status kind, so such events go to
// full-level subscriptions alone.
bool status_kind(std::size_t kind_index) { return kind_index < std::size(kStatusKinds) && kStatusKinds[kind_index]; }

void remove_locked(SubsState& state, const SubKey& key) {
  auto it = state.entries.find(key);
  if (it == state.entries.end()) return;
  if (auto s = state.by_session.find(it->second.session_id); s != state.by_session.end()) s->second.erase(key);
  if (auto c = state.by_conn.find(key.first); c != state.by_conn.end()) c->second.erase(key.second);
  it->second.sub->close();
  // Kept past the erase, since the refresh needs the chat's id. The refresh comes last because it
  // rebuilds from by_session, which no longer has the key. A publication still walking the old
  // list finds the subscription closed.
  const std::string session_id = std::move(it->second.session_id);
  state.entries.erase(it);
  refresh_chat_locked(state, session_id);
}

void refresh_chat_locked(SubsState& state, const std::string& session_id) {
  auto made = state.chats.try_emplace(session_id);
  ChatSubsPtr& chat = made.first->second;
  if (!chat) chat = std::make_shared<ChatSubs>();
  // A new list rather than a change in place: publications iterate the old one without a lock and
  // keep it alive until they are done.
  auto list = std::make_shared<ChatSubs::List>();
  if (auto s = state.by_session.find(session_id); s != state.by_session.end()) {
    list->reserve(s->second.size());
    for (const auto& [key, sub] : s->second) list->push_back(sub);
  }
  std::lock_guard l(chat->m_);
  chat->list_ = std::move(list);
}

// Once extracted, the object is out of refresh_chat_locked's reach, and a later registration fills
// a new one. Without the retired flag, a publisher that kept the old pointer would go on reading
// an empty list.
void retire_chat_locked(SubsState& state, const std::string& session_id) {
  auto node = state.chats.extract(session_id);
  if (node.empty()) return;
  std::lock_guard l(node.mapped()->m_);
  node.mapped()->list_ = std::make_shared<const ChatSubs::List>();
  node.mapped()->retired_.store(true, std::memory_order_release);
}

// The task owns its sender and line, so the subscription can be closed and erased while the notice
// still waits for room.
void deliver_reliably(rt::TaskGroup& tasks, const rt::Executor& ex, ConnSender conn, std::string line) {
  tasks.spawn(ex, [conn = std::move(conn), line = std::move(line)]() mutable -> rt::awaitable<void> {
    auto op = conn.send(std::move(line));
    co_await std::move(op);
  });
}

struct SubsRegistry::Version {
  explicit Version(std::uint64_t initial) : value(initial) {
    auto [tx, rx] = rt::Watch<std::uint64_t>::channel(initial);
    sender = std::move(tx);
  }
  // Held over both the increment and the send, so concurrent bumps reach the watch channel in
  // rising order.
  std::mutex m;
  std::uint64_t value;
  rt::WatchSender<std::uint64_t> sender;
};

SubsRegistry::SubsRegistry(rt::Executor ex, std::uint64_t initial_list_version,
                           std::shared_ptr<const engine::NotificationWriter> notifications)
    : ex_(std::move(ex)),
      notifications_(std::move(notifications)),
      version_(std::make_unique<Version>(initial_list_version)) {}

SubsRegistry::~SubsRegistry() {
  std::lock_guard l(mutex_);
  for (auto& [key, entry] : state_.entries) entry.sub->close();
}

std::uint64_t SubsRegistry::initial_version(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return 0;
  // Each second spans 4194304 versions: a start at second 100 gives 419430400, at 101 it gives
  // 423624704. A later start thus begins above the earlier run's versions unless that run averaged
  // more bumps per second than this.
  return static_cast<std::uint64_t>(secs) << 22;
}

Registration SubsRegistry::register_subscription(std::string subscription_id, std::string session_id, bool status_only,
                                                 std::uint64_t conn_id, ConnSender conn) {
  Registration reg = next_registration_.fetch_add(1);
  SubKey key{conn_id, std::move(subscription_id)};
  SubEntry entry;
  entry.session_id = session_id;
  entry.registration = reg;
  entry.sub =
      std::make_shared<Subscription>(key, notifications_->event_prefix(key.second), std::move(conn), status_only);
  std::lock_guard l(mutex_);
  // Checked under the lock remove_by_conn marks the connection with. The returned number belongs
  // to no entry, so a later remove_registration with it does nothing.
  if (state_.closing.contains(conn_id)) {
    entry.sub->close();
    return reg;
  }
  // The old holder of the key may belong to another chat, whose list this refreshes too. Left in
  // place, it would make the emplace into `entries` below do nothing.
  remove_locked(state_, key);
  state_.by_session[entry.session_id].emplace(key, entry.sub);
  state_.by_conn[conn_id].insert(key.second);
  // Must come before `entry` is moved away, as its session id is read here.
  refresh_chat_locked(state_, entry.session_id);
  state_.entries.emplace(std::move(key), std::move(entry));
  return reg;
}

// Takes the chat's indexes out whole instead of calling remove_locked, whose refresh would put a
// new list for the departed chat back into `chats`.
void SubsRegistry::detach_session(std::string_view session_id) {
  std::lock_guard l(mutex_);
  retire_chat_locked(state_, std::string(session_id));
  auto node = state_.by_session.extract(std::string(session_id));
  if (node.empty()) return;
  for (const auto& [key, sub] : node.mapped()) {
    auto it = state_.entries.find(key);
    if (it == state_.entries.end()) continue;
    if (auto c = state_.by_conn.find(key.first); c != state_.by_conn.end()) c->second.erase(key.second);
    deliver_reliably(tasks_, ex_, it->second.sub->conn, notifications_->detached(key.second, "session_gone"));
    it->second.sub->close();
    state_.entries.erase(it);
  }
}

void SubsRegistry::remove_by_conn(std::uint64_t conn_id) {
  std::lock_guard l(mutex_);
  // Marking and extracting share one lock section: a racing registration is either in the
  // extracted set or meets the mark. With the set extracted, remove_locked does not find it and so
  // cannot erase from it during the loop.
  state_.closing.insert(conn_id);
  auto node = state_.by_conn.extract(conn_id);
  if (node.empty()) return;
  for (const auto& sub : node.mapped()) remove_locked(state_, SubKey{conn_id, sub});
}

void SubsRegistry::forget_conn(std::uint64_t conn_id) {
  std::lock_guard l(mutex_);
  state_.closing.erase(conn_id);
}

void SubsRegistry::remove(std::uint64_t conn_id, const std::string& subscription_id) {
  std::lock_guard l(mutex_);
  remove_locked(state_, SubKey{conn_id, subscription_id});
}

void SubsRegistry::remove_registration(std::uint64_t conn_id, const std::string& subscription_id,
                                       Registration registration) {
  std::lock_guard l(mutex_);
  SubKey key{conn_id, subscription_id};
  // If registration 5 was replaced by 6 under the same key, a late cleanup for 5 leaves 6 running.
  if (auto it = state_.entries.find(key); it != state_.entries.end() && it->second.registration == registration)
    remove_locked(state_, key);
}

bool SubsRegistry::has_full_subscription(std::string_view session_id) {
  std::lock_guard l(mutex_);
  auto keys = state_.by_session.find(std::string(session_id));
  if (keys == state_.by_session.end()) return false;
  // The chat being present proves nothing, as a map emptied by removals stays; the levels have to
  // be looked at.
  for (const auto& [key, sub] : keys->second)
    if (!sub->status_only) return true;
  return false;
}

std::vector<SubscriptionPtr> SubsRegistry::subscriptions_of(std::string_view session_id, bool with_status_only) {
  std::vector<SubscriptionPtr> out;
  std::lock_guard l(mutex_);
  auto s = state_.by_session.find(std::string(session_id));
  if (s == state_.by_session.end()) return out;
  out.reserve(s->second.size());
  for (const auto& [key, sub] : s->second)
    if (with_status_only || !sub->status_only) out.push_back(sub);
  return out;
}

ChatSubsPtr SubsRegistry::chat(std::string_view session_id) {
  std::lock_guard l(mutex_);
  auto made = state_.chats.try_emplace(std::string(session_id));
  if (!made.first->second) made.first->second = std::make_shared<ChatSubs>();
  return made.first->second;
}

// Keeps no list between calls, so each call looks the chat up under the registry mutex; repeated
// publishers avoid that through targets() and publish_to().
void SubsRegistry::publish(std::string_view session_id, std::size_t kind_index,
                           const std::function<PublishedPtr()>& make, bool hold) {
  ChatSubsPtr chat;
  publish_to(targets(chat, session_id), kind_index, make, hold);
}

SubsRegistry::Targets SubsRegistry::targets(ChatSubsPtr& chat, std::string_view session_id) {
  if (!chat || chat->retired()) chat = this->chat(session_id);
  return chat->list();
}

void SubsRegistry::publish_to(const Targets& targets, std::size_t kind_index, const std::function<PublishedPtr()>& make,
                              bool hold) {
  if (targets->empty()) return;
  const bool with_status_only = status_kind(kind_index);
  PublishedPtr ev;
  std::vector<const Subscription*> lagging;
  // No lock held: a waiting writer runs here at once, so subscriptions keep up with an unpaced producer.
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const SubscriptionPtr& t = (*targets)[i];
    if (!with_status_only && t->status_only) continue;
    // Made at the first subscription that takes this kind: with status-level subscriptions alone
    // and a kind outside the status table, `make` is not called.
    if (!ev) ev = make();
    // The last one takes the event's own reference: the writer that frees the line, on another worker,
    // is then the only other thread to touch its count.
    const bool last = i + 1 == targets->size();
    if (!offer(tasks_, ex_, t, last ? std::move(ev) : ev, hold)) lagging.push_back(t.get());
  }
  if (lagging.empty()) return;
  std::lock_guard l(mutex_);
  for (const Subscription* t : lagging) {
    auto it = state_.entries.find(t->key);
    // The mutex was free during the offers, so the key may be gone or held by a replacement, which
    // must not be told it lagged. Comparing addresses is sound because `targets` keeps the old
    // subscription alive.
    if (it == state_.entries.end() || it->second.sub.get() != t) continue;
    deliver_reliably(tasks_, ex_, it->second.sub->conn, notifications_->detached(t->key.second, "lagged"));
    remove_locked(state_, t->key);
  }
}

// Reaches the subscriptions registered now; one removed since its lines were held was already
// woken by its close().
void SubsRegistry::release(std::string_view session_id) {
  // A connection with nothing held is not woken.
  for (const auto& sub : subscriptions_of(session_id, true)) sub->conn.wake(false);
}

std::uint64_t SubsRegistry::list_version() const {
  std::lock_guard l(version_->m);
  return version_->value;
}

void SubsRegistry::bump_list_version() {
  std::lock_guard l(version_->m);
  ++version_->value;
  version_->sender.send(version_->value);
}

rt::awaitable<std::uint64_t> SubsRegistry::wait_list_change(std::uint64_t seen, std::chrono::milliseconds timeout) {
  // Subscribed before the version is read, so a bump between the read and the wait still ends the
  // wait.
  auto rx = version_->sender.subscribe();
  const auto deadline = rt::deadline_after(rt::saturate(timeout));
  for (;;) {
    std::uint64_t now = list_version();
    // Any difference counts, not just a higher version: a client that brings 9 while the version
    // is 7 gets 7 at once.
    if (now != seen) co_return now;
    // A time-out too long for the clock saturates to the maximum and waits without a timer.
    if (deadline == rt::Clock::time_point::max()) {
      bool open = co_await rx.changed();
      if (!open) co_return list_version();
      continue;
    }
    // Worked out anew each round, so a wake-up that brings no new version does not extend the
    // total wait.
    auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) co_return list_version();
    auto changed = rx.changed();
    auto op = rt::with_timeout(left, std::move(changed));
    auto r = co_await std::move(op);
    // The version is read again, so a bump that lands together with the time-out is still
    // reported.
    if (!r.ok()) co_return list_version();
    if (!*r) co_return list_version();
  }
}

std::size_t SubsRegistry::size() {
  std::lock_guard l(mutex_);
  return state_.entries.size();
}

}  // namespace qz::subs
