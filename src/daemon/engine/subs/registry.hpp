#pragma once
// engine/subs/: the subscriptions of connections to chats' events.
//
// Every live subscription of every connection to a chat's events, and the session-list version that list
// long-polls wait on. One registry per engine, shared by attach (registers), the event hub (publishes),
// detach and connection teardown (remove).
//
// A subscription is keyed by (connection id, the subscription id the client chose). Its lines are framed by
// the notification writer the registry is made with. Publication puts the subscription's `event` line (its
// prefix and the event's shared text, joined by the connection's writer)
// straight on its connection's outgoing queue; only behind a full connection queue do events wait, up to 64
// of them, for a drainer task that hands them on in order as room appears. Publication never waits: a
// subscription with 64 events waiting (or a closed connection) is removed as lagging and told `detached`
// "lagged". A writer waiting for a line runs at once on the publisher's thread, so subscriptions keep up with
// an unpaced producer without a hop per event. A publisher with more events right behind (a burst from the
// harness) may hold the lines instead: they queue with the writers left waiting until release(), so each
// connection writes the burst at once, on its own worker, while the publisher takes in the next burst.
//
// Publication takes no registry-wide lock: it reads the chat's own list (ChatSubs), which registration and
// removal replace whole. The registry mutex is an ordinary one, held for short sections and never across a wait: drainers are
// stopped without being awaited, and notices go out through deliver_reliably's tasks. Both are the
// registry's own tasks, ended with it. Each
// subscription's own mutex is taken after the registry's, never the other way. Registration and publication
// of one chat are ordered by the chat's event lock (held by attach and the hub), not here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/engine/neighbours/notifications.hpp"
#include "support/line.hpp"
#include "support/rt/group.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"

namespace qz::subs {

inline constexpr std::size_t kSubscriptionQueue = 64;

// One event as published, its line's shared part made once for every subscription
// (NotificationWriter::event).
using PublishedPtr = text::SharedText;

using Registration = std::uint64_t;
using ConnSender = rt::MpscSender<text::Line>;
using SubKey = std::pair<std::uint64_t, std::string>;  // connection id, subscription id

// One subscription's delivery state, shared by the registry, publication and its drainer.
struct Subscription {
  Subscription(SubKey key, std::string prefix, ConnSender conn, bool status_only)
      : key(std::move(key)),
        prefix(std::make_shared<const std::string>(std::move(prefix))),
        conn(std::move(conn)),
        status_only(status_only) {}

  const SubKey key;
  const std::shared_ptr<const std::string> prefix;  // the `event` line up to its seq, shared by its lines
  // Sent on by publication, or by the drainer while `draining`, never both; notices send on copies.
  ConnSender conn;
  const bool status_only;

  std::mutex m;
  std::deque<PublishedPtr> backlog;  // behind a full connection queue, oldest first
  // Written under `m`; publication reads them without it first, as they are mostly false.
  std::atomic<bool> draining{false};  // a drainer holds an event for the connection; new ones join the backlog
  std::atomic<bool> closed{false};    // removed, or its connection gone
  rt::JoinHandle<void> drainer;

  // Stops delivery for good: nothing more is queued and a waiting drainer is aborted.
  void close();
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

struct SubsState;

// One chat's subscriptions as publication reads them: a list that is replaced whole, under the registry
// mutex, whenever one of the chat's subscriptions comes or goes, so a publication takes only this chat's
// own short lock and shares the list instead of copying it. A chat that leaves the registry (detach_session)
// retires its list: a holder asks the registry for the chat's current one then.
class ChatSubs {
 public:
  using List = std::vector<SubscriptionPtr>;
  std::shared_ptr<const List> list() const {
    std::lock_guard l(m_);
    return list_;
  }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  friend void refresh_chat_locked(SubsState& state, const std::string& session_id);
  friend void retire_chat_locked(SubsState& state, const std::string& session_id);
  mutable std::mutex m_;
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
  std::atomic<bool> retired_{false};
};
using ChatSubsPtr = std::shared_ptr<ChatSubs>;

struct SubEntry {
  std::string session_id;
  SubscriptionPtr sub;  // its connection and level
  Registration registration = 0;
};

struct SubsState {
  std::map<SubKey, SubEntry> entries;
  // Per chat, the same subscriptions as `entries`, for publication. Maps emptied by removals stay until
  // detach_session / remove_by_conn take them out whole.
  std::unordered_map<std::string, std::map<SubKey, SubscriptionPtr>> by_session;
  std::unordered_map<std::uint64_t, std::set<std::string>> by_conn;
  // Per chat that has had a subscription or a publication since it was last detached, the list its
  // publications read (kept equal to by_session's through refresh_chat_locked).
  std::unordered_map<std::string, ChatSubsPtr> chats;
  // Connections being torn down: a request still running on one may yet register, and must not keep its
  // queue open.
  std::unordered_set<std::uint64_t> closing;
};

// Ends one subscription without a notice; an unknown key does nothing. Call with the registry mutex held.
void remove_locked(SubsState& state, const SubKey& key);
// Makes the chat's published list again from by_session. Call with the registry mutex held.
void refresh_chat_locked(SubsState& state, const std::string& session_id);
// The chat leaves the registry: its list is emptied and retired. Call with the registry mutex held.
void retire_chat_locked(SubsState& state, const std::string& session_id);

// Queues `line` on a connection from a task of `tasks` that waits for room; never waits itself and never
// drops the line for lack of room (a closed queue, or the group's stop, drops it silently). Safe under the
// registry mutex.
void deliver_reliably(rt::TaskGroup& tasks, const rt::Executor& ex, ConnSender conn, std::string line);

// Whether a subscription at the status level is offered events of this kind (the index of the kind in
// EventPayload).
bool status_kind(std::size_t kind_index);

class SubsRegistry {
 public:
  SubsRegistry(rt::Executor ex, std::uint64_t initial_list_version,
               std::shared_ptr<const engine::NotificationWriter> notifications);
  ~SubsRegistry();
  SubsRegistry(const SubsRegistry&) = delete;
  SubsRegistry& operator=(const SubsRegistry&) = delete;

  // The session-list version a daemon starts with at `now`: whole seconds shifted left by 22 bits.
  static std::uint64_t initial_version(std::chrono::system_clock::time_point now);

  // Registers a subscription (replacing, silently, one with the same key). On a closing connection the
  // subscription ends at once.
  Registration register_subscription(std::string subscription_id, std::string session_id, bool status_only,
                                     std::uint64_t conn_id, ConnSender conn);

  // Ends every subscription of the chat, each with `detached` "session_gone".
  void detach_session(std::string_view session_id);
  // Ends every subscription of the connection, without notices, and closes it to new ones until
  // forget_conn: its teardown calls this before waiting for its running requests.
  void remove_by_conn(std::uint64_t conn_id);
  // The connection's teardown is over (its queue has no sender left, so no request of it runs).
  void forget_conn(std::uint64_t conn_id);
  // Ends one subscription without a notice.
  void remove(std::uint64_t conn_id, const std::string& subscription_id);
  // The same, only while the key still holds that registration: a later one under the key stays.
  void remove_registration(std::uint64_t conn_id, const std::string& subscription_id, Registration registration);
  // Whether some subscription to the chat is at the full level.
  bool has_full_subscription(std::string_view session_id);

  // Offers one event to the chat's subscriptions. `make` serialises it, and is called only when some
  // subscription is offered the event; `kind_index` decides what status-level subscriptions are offered.
  // A full backlog or a closed connection makes a subscription lag: it is removed with `detached` "lagged".
  // Writers waiting for a line run on the caller's thread before this returns: call it holding no
  // std::mutex, and from nothing a writer waits on. Calls for one chat must not overlap.
  // `hold`: the lines wait on their connections, writers not woken, until release(session_id), which the
  // caller owes soon after.
  void publish(std::string_view session_id, std::size_t kind_index, const std::function<PublishedPtr()>& make,
               bool hold = false);
  // The same in two steps, through the chat's list, which the caller keeps between publications: the
  // subscriptions a publication reaches now (`chat` is replaced by the chat's current list when the kept
  // one is none or retired; no registry-wide lock is taken then), and the publication to them.
  // Subscriptions register under the chat's event hold, so a caller holding it may take them once for
  // several publications.
  using Targets = std::shared_ptr<const ChatSubs::List>;
  Targets targets(ChatSubsPtr& chat, std::string_view session_id);
  void publish_to(const Targets& targets, std::size_t kind_index, const std::function<PublishedPtr()>& make,
                  bool hold = false);
  // The chat's current list (made when it has none).
  ChatSubsPtr chat(std::string_view session_id);
  // Wakes the writers of the chat's held lines, posted to their connections' workers: a burst's lines are
  // written there while the caller goes on with the next burst, not after it on the caller's thread.
  void release(std::string_view session_id);

  std::uint64_t list_version() const;
  void bump_list_version();
  // The version once it differs from `seen`, or `seen` when the time-out passed first.
  rt::awaitable<std::uint64_t> wait_list_change(std::uint64_t seen, std::chrono::milliseconds timeout);

  const rt::Executor& executor() const { return ex_; }
  // What frames its subscriptions' lines: an event's shared part is made by it for every subscription.
  const std::shared_ptr<const engine::NotificationWriter>& notifications() const { return notifications_; }

  // Subscriptions registered now (for tests and diagnostics).
  std::size_t size();

 private:
  friend struct SubsRegistryForTests;
  struct Version;

  // The chat's subscriptions now (status-level ones only when `with_status_only`), taken under the mutex.
  std::vector<SubscriptionPtr> subscriptions_of(std::string_view session_id, bool with_status_only);

  rt::Executor ex_;
  const std::shared_ptr<const engine::NotificationWriter> notifications_;
  std::atomic<std::uint64_t> next_registration_{0};
  std::mutex mutex_;
  SubsState state_;
  std::unique_ptr<Version> version_;
  // Drainers and notice deliveries; last, so they stop before the rest goes.
  rt::TaskGroup tasks_;
};

}  // namespace qz::subs
