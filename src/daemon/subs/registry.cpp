#include "daemon/subs/registry.hpp"

#include <vector>

#include "daemon/server/wire.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/watch.hpp"

namespace qz::subs {

namespace {

// Indexes into EventPayload: turn_started, turn_completed, turn_failed, state_changed (6), approval_requested,
// approval_resolved, session_title, session_issue, session_limit (16), notice, agent_message (20).
constexpr bool kStatusKinds[] = {true,  true,  true,  false, false, false, true,  true,  true,  true,  true,  false,
                                 false, false, false, false, true,  true,  false, false, true,  false, false};

// Runs mostly nested in publish (woken on the publisher's thread), and wakes the connection's writer the same
// way: an event reaches the socket without a hop to another worker.
rt::awaitable<void> forward(std::string prefix, rt::Receiver<PublishedPtr> events, ConnSender conn) {
  for (;;) {
    std::optional<PublishedPtr> ev = events.try_recv();
    if (!ev) {
      auto next = events.recv();
      ev = co_await std::move(next);
      if (!ev) co_return;
    }
    std::string line = server::event_line(prefix, (*ev)->seq, (*ev)->json);
    switch (conn.try_send_last(std::move(line))) {
      case rt::TrySend::sent:
        continue;
      case rt::TrySend::closed:
        co_return;
      case rt::TrySend::full:
        break;
    }
    // Held while waiting for room: a slow connection holds back one event beyond the queue.
    auto send = conn.send(std::move(line));
    bool sent = co_await std::move(send);
    if (!sent) co_return;
  }
}

}  // namespace

bool status_kind(std::size_t kind_index) {
  return kind_index < std::size(kStatusKinds) && kStatusKinds[kind_index];
}

void remove_locked(SubsState& state, const SubKey& key) {
  auto it = state.entries.find(key);
  if (it == state.entries.end()) return;
  if (auto s = state.by_session.find(it->second.session_id); s != state.by_session.end()) s->second.erase(key);
  if (auto c = state.by_conn.find(key.first); c != state.by_conn.end()) c->second.erase(key.second);
  it->second.task.abort();
  state.entries.erase(it);
}

void deliver_reliably(const rt::Executor& ex, ConnSender conn, std::string line) {
  rt::spawn(ex, [conn = std::move(conn), line = std::move(line)]() mutable -> rt::awaitable<void> {
    auto op = conn.send(std::move(line));
    co_await std::move(op);
  });
}

struct SubsRegistry::Version {
  explicit Version(std::uint64_t initial) : value(initial) {
    auto [tx, rx] = rt::Watch<std::uint64_t>::channel(initial);
    sender = std::move(tx);
  }
  std::mutex m;
  std::uint64_t value;
  rt::WatchSender<std::uint64_t> sender;
};

SubsRegistry::SubsRegistry(rt::Executor ex, std::uint64_t initial_list_version)
    : ex_(std::move(ex)), version_(std::make_unique<Version>(initial_list_version)) {}

SubsRegistry::~SubsRegistry() {
  std::lock_guard l(mutex_);
  for (auto& [key, entry] : state_.entries) entry.task.abort();
}

std::uint64_t SubsRegistry::initial_version(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return 0;
  return static_cast<std::uint64_t>(secs) << 22;
}

Registration SubsRegistry::register_subscription(std::string subscription_id, std::string session_id,
                                                 bool status_only, std::uint64_t conn_id, ConnSender conn) {
  Registration reg = next_registration_.fetch_add(1);
  auto [events_tx, events_rx] = rt::Mpsc<PublishedPtr>::channel(kSubscriptionQueue);
  SubEntry entry;
  entry.session_id = session_id;
  entry.events = std::move(events_tx);
  entry.conn = conn;
  entry.registration = reg;
  entry.status_only = status_only;
  entry.task = rt::spawn(ex_, forward(server::event_line_prefix(subscription_id), std::move(events_rx), std::move(conn)));
  SubKey key{conn_id, std::move(subscription_id)};
  std::lock_guard l(mutex_);
  remove_locked(state_, key);
  state_.by_session[entry.session_id].insert(key);
  state_.by_conn[conn_id].insert(key.second);
  state_.entries.emplace(std::move(key), std::move(entry));
  return reg;
}

void SubsRegistry::detach_session(std::string_view session_id) {
  std::lock_guard l(mutex_);
  auto node = state_.by_session.extract(std::string(session_id));
  if (node.empty()) return;
  for (const auto& key : node.mapped()) {
    auto it = state_.entries.find(key);
    if (it == state_.entries.end()) continue;
    if (auto c = state_.by_conn.find(key.first); c != state_.by_conn.end()) c->second.erase(key.second);
    deliver_reliably(ex_, it->second.conn, server::detached_line(key.second, "session_gone"));
    it->second.task.abort();
    state_.entries.erase(it);
  }
}

void SubsRegistry::remove_by_conn(std::uint64_t conn_id) {
  std::lock_guard l(mutex_);
  auto node = state_.by_conn.extract(conn_id);
  if (node.empty()) return;
  for (const auto& sub : node.mapped()) remove_locked(state_, SubKey{conn_id, sub});
}

void SubsRegistry::remove(std::uint64_t conn_id, const std::string& subscription_id) {
  std::lock_guard l(mutex_);
  remove_locked(state_, SubKey{conn_id, subscription_id});
}

void SubsRegistry::publish(std::string_view session_id, std::size_t kind_index,
                           const std::function<PublishedPtr()>& make) {
  struct Target {
    SubKey key;
    Registration registration;
    rt::MpscSender<PublishedPtr> events;
  };
  std::vector<Target> targets;
  {
    std::lock_guard l(mutex_);
    auto s = state_.by_session.find(std::string(session_id));
    if (s == state_.by_session.end()) return;
    const bool status = status_kind(kind_index);
    for (const auto& key : s->second) {
      auto it = state_.entries.find(key);
      if (it == state_.entries.end() || (it->second.status_only && !status)) continue;
      targets.push_back({key, it->second.registration, it->second.events});
    }
  }
  if (targets.empty()) return;
  PublishedPtr ev = make();
  std::vector<const Target*> lagging;
  // No lock held: a waiting forwarder runs here at once, so subscriptions keep up with an unpaced producer.
  for (auto& t : targets) {
    PublishedPtr copy = ev;
    if (t.events.try_send_last(std::move(copy)) != rt::TrySend::sent) lagging.push_back(&t);
  }
  if (lagging.empty()) return;
  std::lock_guard l(mutex_);
  for (const Target* t : lagging) {
    auto it = state_.entries.find(t->key);
    if (it == state_.entries.end() || it->second.registration != t->registration) continue;
    deliver_reliably(ex_, it->second.conn, server::detached_line(t->key.second, "lagged"));
    remove_locked(state_, t->key);
  }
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
  auto rx = version_->sender.subscribe();
  const auto deadline = rt::deadline_after(rt::saturate(timeout));
  for (;;) {
    std::uint64_t now = list_version();
    if (now != seen) co_return now;
    if (deadline == rt::Clock::time_point::max()) {
      bool open = co_await rx.changed();
      if (!open) co_return list_version();
      continue;
    }
    auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) co_return list_version();
    auto changed = rx.changed();
    auto op = rt::with_timeout(left, std::move(changed));
    auto r = co_await std::move(op);
    if (!r.ok()) co_return list_version();
    if (!*r) co_return list_version();
  }
}

std::size_t SubsRegistry::size() {
  std::lock_guard l(mutex_);
  return state_.entries.size();
}

}  // namespace qz::subs
