// The wait: resolve and register the caller, apply the acknowledgements of the cursor it brings, check
// the chats it watches, then collection passes (messages, delivery updates, activity) with sleeps between
// them until one finds something or the time limit passes.

#include "daemon/collab/delivery/wait/wait.hpp"

#include "daemon/collab/directory/relations.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "daemon/collab/delivery/wait/activity.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::delivery {

// Registration comes before construction, so a refused caller never gets a guard whose destructor
// would remove the registration of the wait already running.
std::optional<WaitGuard> WaitGuard::enter(DeliveryPtr d, std::string caller) {
  if (!d->state().start_waiting(caller)) return std::nullopt;
  return WaitGuard(std::move(d), std::move(caller));
}

// The moved-from guard is left with a null d_, which the destructor tests, so one registration is
// ended once however often the guard is moved.
WaitGuard::WaitGuard(WaitGuard&& other) noexcept : d_(std::move(other.d_)), caller_(std::move(other.caller_)) {}

WaitGuard::~WaitGuard() {
  if (!d_) return;
  // The caller leaves the waiting set before the kick. In the other order the drain could still
  // see it as waiting and leave its queued messages alone.
  d_->state().stop_waiting(caller_);
  kick(d_, caller_);
}

}  // namespace qz::collab::delivery

namespace qz::collab::delivery::wait {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace cs = core::db::collab_store;
namespace pc = protocol::collab;
using Rows = std::vector<MessageRow>;

constexpr std::string_view kWaitTarget = "qz::collab::delivery::wait";
// Serves twice: as the least time between two reads of the same linked chat, and as the longest
// sleep while one is watched.
constexpr auto kRemoteEvery = 5s;

struct WatchEntry {
  // The parsed handle's text. It identifies the chat in `markers` and `remote_reads` and is what
  // duplicates are found by.
  std::string key;
  handles::Handle handle;
  bool local = true;
};

// Everything one wait holds between its passes.
struct Waiter {
  std::shared_ptr<Collab> collab;
  DeliveryPtr d;
  PartsPtr parts;
  std::string caller;
  protocol::events::PeerRef via;
  std::vector<WatchEntry> watched;
  // What was last reported of each chat, by key: "seq:N" for a loaded chat, "external", "gone", or
  // for a linked chat its remote marker or "lost". It travels in the cursor, so the next wait goes
  // on from there.
  std::map<std::string, std::string> markers;
  // When each linked chat was last read. Unlike the markers this isn't in the cursor, so the first
  // pass of a new wait that reaches a linked chat reads it at once.
  std::map<std::string, rt::Clock::time_point> remote_reads;
  rt::Clock::time_point deadline;
};

struct Taken {
  // Claimed by an earlier pass but not yet acknowledged; these go into the answer again.
  Rows unacked;
  Rows claimed;
};

// Unacknowledged rows go first and new claims fill what is left: 47 of them leave room to claim 3,
// while 50 or more claim nothing and the rest stays queued. A failed read counts as no rows, so
// the pass goes on with what it has.
Taken take_messages(core::db::MessageStore& db, const std::string& caller) {
  Taken t;
  if (auto rows = db.unacked_wait_messages(caller); rows.ok()) t.unacked = std::move(*rows);
  if (t.unacked.size() >= kAnswerLimit) {
    t.unacked.resize(kAnswerLimit);
    return t;
  }
  const auto room = std::int64_t(kAnswerLimit - t.unacked.size());
  if (auto rows = db.claim_queued(caller, room, cs::kViaWait); rows.ok()) t.claimed = std::move(*rows);
  return t;
}

pc::MessageEvent message_event(const MessageRow& row) {
  // The event id comes from the row id alone, so a message that is delivered again carries the
  // same event id as before.
  return {
      "m:" + row.id,
      {row.id, row.sender_ref, row.recipient_ref, row.text, row.reply_to, row.human, std::uint64_t(row.created_ms)}};
}

// A linked machine's chat read for the caller, within 5 s; none on any failure.
// A linked machine's chat, read through the shared read of relations; none while unlinked.
rt::awaitable<std::optional<pc::CollabStatus>> read_linked(std::shared_ptr<Collab> collab, handles::Handle h,
                                                           protocol::events::PeerRef via) {
  if (!collab->peers().has_link(h.machine)) co_return std::nullopt;
  auto connections = collab->peers().connections();
  if (!connections) co_return std::nullopt;
  auto reading = collab::read_remote(connections, std::move(h), std::move(via));
  auto read = co_await std::move(reading);
  co_return read;
}

// The events of one local chat since its marker, and its new marker.
rt::awaitable<std::vector<pc::ActivityEvent>> local_activity(std::shared_ptr<Waiter> w, WatchEntry entry) {
  std::vector<pc::ActivityEvent> out;
  const std::string& key = entry.key;
  const std::string& sid = entry.handle.session_id;
  auto previous = w->markers.find(key);
  const bool known = previous != w->markers.end();
  // The chat is looked for in three places in turn: among the loaded sessions, among the outside
  // participants, then in the store. The marker written names the place it was found.
  if (auto session = w->parts->chats->table().get_daemon_session(sid)) {
    auto meta = session->meta_copy();
    const std::string marker = "seq:" + std::to_string(meta.last_seq);
    // An unchanged last_seq ends the look here, before a status is built or the log is read.
    if (known && previous->second == marker) co_return out;
    auto status = status_of(*w->parts, *w->collab, meta);
    // A chat without a marker is reported as one snapshot of its present state; its earlier log is
    // not replayed.
    if (!known) {
      out.push_back({"a:" + key + ":snapshot:" + std::to_string(meta.last_seq), key, pc::ActivityChange::snapshot,
                     std::move(status)});
    } else {
      // A marker that gives no number, such as one left while the chat was not loaded, makes the
      // reading start at the copied last_seq, so old history isn't reported as new.
      const std::uint64_t from = marker_seq(previous->second).value_or(meta.last_seq);
      auto logged = session->log->read_since(from);
      // What was logged after the record was copied is the next pass's.
      std::erase_if(logged, [&](const protocol::events::Event& e) { return e.seq > meta.last_seq; });
      out = log_activity(key, logged, status);
    }
    // The marker comes from the copied record, not from the log's end. With marker seq:40, a copy
    // at 42 and a log that has meanwhile reached 43, this pass handles up to 42 and stores seq:42,
    // and the next one picks up 43. It moves even if the logged events gave no activity, so they
    // aren't read again.
    w->markers[key] = marker;
    co_return out;
  }
  if (auto external = w->collab->external_meta(sid)) {
    // An outside participant has no log to follow here: it gives one snapshot, and any marker at
    // all keeps it silent afterwards.
    if (known) co_return out;
    out.push_back(
        {"a:" + key + ":snapshot", key, pc::ActivityChange::snapshot, status_of(*w->parts, *w->collab, *external)});
    w->markers[key] = "external";
    co_return out;
  }
  // The archived event is given once; after that the store isn't asked again while the chat stays
  // unloaded.
  if (known && previous->second == "gone") co_return out;
  auto reading =
      db_blocking(w->parts->chats, [sid](engine::Chats& chats) { return chats.table().stored_session(sid); });
  auto stored = co_await std::move(reading);
  // A failed read or a chat missing from the store gives no event and leaves the marker as it was,
  // so the next pass looks again.
  if (!stored.ok() || !*stored) co_return out;
  out.push_back(
      {"a:" + key + ":archived", key, pc::ActivityChange::archived, status_of(*w->parts, *w->collab, **stored)});
  w->markers[key] = "gone";
  co_return out;
}

rt::awaitable<std::vector<pc::ActivityEvent>> remote_activity(std::shared_ptr<Waiter> w, WatchEntry entry) {
  std::vector<pc::ActivityEvent> out;
  const std::string& key = entry.key;
  const auto now = rt::Clock::now();
  if (auto last = w->remote_reads.find(key); last != w->remote_reads.end() && now - last->second < kRemoteEvery)
    co_return out;
  // Noted before the read starts, so a slow or failed read also counts towards the 5 s and isn't
  // repeated by the next early wake-up.
  w->remote_reads[key] = now;
  auto reading = read_linked(w->collab, entry.handle, w->via);
  auto read = co_await std::move(reading);
  // A failed read is a state of its own. Two failures in a row give one "lost" event, and a later
  // success differs from "lost" and is reported.
  const std::string marker = read ? remote_marker(*read) : "lost";
  std::optional<std::string> previous;
  if (auto it = w->markers.find(key); it != w->markers.end()) previous = it->second;
  // An empty `previous` equals no marker, so the first read of a chat gives an event even when it
  // failed.
  if (previous == marker) co_return out;
  auto status = read ? *read : pc::minimal_status(key, entry.handle.session_id, entry.handle.machine);
  out.push_back({"a:" + key + ":r:" + marker, key, remote_change(previous, read), std::move(status)});
  w->markers[key] = marker;
  co_return out;
}

// One collection pass; none when it found nothing.
rt::awaitable<std::optional<pc::CollabWaitAnswer>> collect(std::shared_ptr<Waiter> w, bool last) {
  Cursor cursor;
  cursor.c = w->caller;
  std::vector<pc::CollabEvent> events;

  auto taking = db_blocking(w->parts->db, [caller = w->caller](core::db::MessageStore& db) -> Result<Taken> {
    return take_messages(db, caller);
  });
  auto taken = co_await std::move(taking);
  // A failed claim doesn't end the pass; delivery updates and activity are still collected.
  if (taken.ok()) {
    // Only the fresh claims are announced; rows that an earlier pass claimed are not announced a
    // second time.
    if (!taken->claimed.empty()) {
      auto announcing = announce(w->d, taken->claimed);
      co_await std::move(announcing);
    }
    for (const Rows* rows : {&taken->unacked, &taken->claimed})
      for (const auto& row : *rows) {
        events.emplace_back(message_event(row));
        // Event and cursor entry are added together, so the cursor acknowledges exactly the
        // messages this answer carries.
        cursor.m.push_back(row.id);
      }
  }

  if (events.size() < kAnswerLimit) {
    // Updates get only the room the messages left: 30 messages leave 20, and 50 skip the query.
    const auto room = std::int64_t(kAnswerLimit - events.size());
    auto reading = db_blocking(w->parts->db, [caller = w->caller, room](core::db::MessageStore& db) {
      return db.unacked_delivery_updates(caller, room);
    });
    auto updates = co_await std::move(reading);
    if (updates.ok())
      for (const auto& row : *updates) {
        // The id includes update_seq, so another state of the same message is a different event,
        // and the cursor records which state was handed out.
        events.emplace_back(pc::DeliveryEvent{"d:" + row.id + ":" + std::to_string(row.update_seq), row.receipt()});
        cursor.d.emplace_back(row.id, std::uint64_t(row.update_seq));
      }
  }

  for (const auto& entry : w->watched) {
    // Checked before each chat, not within one: 49 events and a chat with 4 new ones give 53.
    // Chats not reached keep their old markers, so their activity is found by a later wait.
    if (events.size() >= kAnswerLimit) break;
    std::vector<pc::ActivityEvent> found;
    if (entry.local) {
      auto looking = local_activity(w, entry);
      found = co_await std::move(looking);
    } else {
      auto looking = remote_activity(w, entry);
      found = co_await std::move(looking);
    }
    for (auto& e : found) events.emplace_back(std::move(e));
  }
  // Copied after the loop so that it holds the advanced markers. A caller that comes back with an
  // older cursor brings the older markers and gets the activity since then again.
  cursor.w = w->markers;

  // The last pass answers even when empty, so a wait that runs out still hands back a cursor with
  // its markers.
  if (events.empty() && !last) co_return std::nullopt;
  co_return pc::CollabWaitAnswer{std::move(events), cursor.text()};
}

// Until the deadline (at most 5 s with a linked machine's chat watched), or until messages change or a
// chat's listing does.
rt::awaitable<void> sleep_until_change(std::shared_ptr<Waiter> w, std::uint64_t changes, std::uint64_t listed) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->deadline - rt::Clock::now());
  const bool remote = std::any_of(w->watched.begin(), w->watched.end(), [](const WatchEntry& e) { return !e.local; });
  // A change in a linked chat is found only by reading it, so the sleep is cut short for the next
  // read.
  if (remote) left = std::min<std::chrono::milliseconds>(left, kRemoteEvery);
  // Less than 1 ms left truncates to 0 and returns at once; the caller's loop then passes again
  // until the deadline is reached.
  if (left <= 0ms) co_return;
  auto changed = rt::with_timeout(left, w->d->state().changed_since(changes));
  auto relisted = w->parts->subs->wait_list_change(listed, left);
  // Whichever finishes first ends the sleep and cancels the other. Why it ended doesn't matter,
  // since the next pass looks at everything again.
  auto first = std::move(changed) || std::move(relisted);
  co_await std::move(first);
}

// The watched list from the handles given; the first entry that cannot be watched refuses the wait.
rt::awaitable<std::optional<CollabError>> watch_list(std::shared_ptr<Waiter> w, access::Principal caller,
                                                     std::vector<std::string> texts) {
  access::EngineChats chats(*w->parts);
  for (const auto& text : texts) {
    auto parsed = w->collab->parse_handle(text);
    if (auto* refused = std::get_if<CollabError>(&parsed)) co_return *refused;
    auto h = std::get<handles::Handle>(std::move(parsed));
    std::string key = h.text();
    // Compared by the parsed handle's text, not the text given. A repeated chat is skipped,
    // because a second entry would share the first one's marker.
    if (std::any_of(w->watched.begin(), w->watched.end(), [&](const WatchEntry& e) { return e.key == key; })) continue;
    // A linked chat is neither looked up nor checked here. Its reads carry the caller in `via`,
    // and one that can't be read shows up as "lost".
    if (h.machine != w->collab->this_machine()) {
      w->watched.push_back({std::move(key), std::move(h), false});
      continue;
    }
    auto meta = access::session_or_external(*w->collab, chats, h.session_id);
    // Chats that aren't loaded are looked up in the store, so an archived chat can be watched too.
    if (!meta) {
      auto reading = db_blocking(
          w->parts->chats, [sid = h.session_id](engine::Chats& chats) { return chats.table().stored_session(sid); });
      auto stored = co_await std::move(reading);
      if (stored.ok() && *stored) meta = std::move(**stored);
    }
    if (!meta) co_return CollabError::unknown("unknown chat " + key);
    // The judge holds a pointer to this object, so it has to stay alive until the check has been
    // awaited.
    PeerRelations remote = PeerRelations::for_gate(w->collab->peers().connections());
    auto checking = access::check(access::Judge{*w->collab, chats, &remote}, caller, *meta, access::Action::read);
    auto refused = co_await std::move(checking);
    if (refused) co_return *refused;
    w->watched.push_back({std::move(key), std::move(h), true});
  }
  co_return std::nullopt;
}

}  // namespace

std::variant<access::Principal, CollabError> waiting_caller(const Collab& collab, const access::Chats& chats,
                                                            const std::string& token) {
  // Only the token identifies the caller here; the session id and the peer that `principal` can
  // also go by are passed as none.
  return access::principal(collab, chats, token, std::nullopt, std::nullopt);
}

// The two lists are independent: a failure in one doesn't stop the other. Rows whose
// acknowledgement failed stay unacknowledged and come back in a later wait.
void apply_acks(core::db::MessageStore& db, const std::string& caller, const Cursor& cursor) {
  if (!cursor.m.empty())
    if (auto done = db.ack_wait_messages(caller, cursor.m); !done.ok()) {
      auto error = done.error().to_string();
      log::warn(kWaitTarget, "acknowledging waited messages failed",
                {log::kv("caller", caller), log::kv("error", error)});
    }
  if (!cursor.d.empty())
    if (auto done = db.ack_delivery_updates(caller, cursor.d); !done.ok()) {
      auto error = done.error().to_string();
      log::warn(kWaitTarget, "acknowledging delivery updates failed",
                {log::kv("caller", caller), log::kv("error", error)});
    }
}

std::optional<CollabError> ack(const Collab& collab, const Parts& parts, const std::string& token,
                               const std::string& cursor) {
  access::EngineChats chats(parts);
  auto caller = waiting_caller(collab, chats, token);
  if (auto* refused = std::get_if<CollabError>(&caller)) return *refused;
  const std::string key = std::get<access::Principal>(caller).meta.id;
  auto decoded = Cursor::decode(cursor, key);
  if (auto* refused = std::get_if<CollabError>(&decoded)) return *refused;
  // The cursor's markers are ignored here, since they matter only to a wait, which gets them from
  // the cursor it is given.
  apply_acks(*parts.db, key, std::get<Cursor>(decoded));
  return std::nullopt;
}

rt::awaitable<Result<pc::CollabWaitAnswer, CollabError>> wait(std::shared_ptr<Collab> collab, DeliveryPtr d,
                                                              protocol::params::CollabWaitParams params) {
  auto parts = d->parts();
  if (!parts) co_return CollabError::internal("the daemon is stopping");
  access::Principal caller;
  {
    // The scope ends the chats view before the first suspension; only the resolved principal is
    // kept.
    access::EngineChats chats(*parts);
    auto resolved = waiting_caller(*collab, chats, params.token);
    if (auto* refused = std::get_if<CollabError>(&resolved)) co_return *refused;
    caller = std::get<access::Principal>(std::move(resolved));
  }
  const std::string key = caller.meta.id;
  // Entered before the cursor is read, so a second wait is refused without acknowledging anything.
  // The guard lives in the coroutine's frame, so every way out, refusals included, removes the
  // caller and kicks delivery.
  auto guard = WaitGuard::enter(d, key);
  if (!guard) co_return CollabError::wait_busy();

  std::map<std::string, std::string> given_markers;
  if (params.cursor) {
    auto decoded = Cursor::decode(*params.cursor, key);
    if (auto* refused = std::get_if<CollabError>(&decoded)) co_return *refused;
    auto cursor = std::get<Cursor>(std::move(decoded));
    given_markers = cursor.w;
    auto acking = db_blocking(parts->db, [key, cursor](core::db::MessageStore& db) -> Result<void> {
      apply_acks(db, key, cursor);
      return ok();
    });
    // Awaited before the first pass, which would otherwise find the same messages still
    // unacknowledged and answer with them again.
    auto acked = co_await std::move(acking);
    if (!acked.ok()) co_return CollabError::internal(acked.error().to_string());
  }

  auto w = std::make_shared<Waiter>();
  w->collab = collab;
  w->d = d;
  w->parts = parts;
  w->caller = key;
  w->via = peer_ref(*collab, caller.meta);
  // `watch` wins when both lists are given. With neither, the wait covers messages and delivery
  // updates only.
  auto texts = params.watch ? std::move(*params.watch) : params.handles.value_or(std::vector<std::string>{});
  auto listing = watch_list(w, caller, std::move(texts));
  auto refused = co_await std::move(listing);
  // The acknowledgements above stay applied even when a watched chat refuses the wait.
  if (refused) co_return *refused;
  // Only markers of chats watched now are kept. A chat dropped from one wait and watched again
  // later starts with a snapshot.
  for (auto& [k, marker] : given_markers)
    if (std::any_of(w->watched.begin(), w->watched.end(), [&](const WatchEntry& e) { return e.key == k; }))
      w->markers.emplace(k, std::move(marker));

  // No limit given means 50000 ms and 120000 is cut to 50000. With 0 the deadline has already
  // come, so the first pass is also the last and answers at once.
  const std::uint64_t limit = std::min(params.timeout_ms.value_or(kLongestWaitMs), kLongestWaitMs);
  w->deadline = rt::deadline_after(std::chrono::milliseconds(limit));
  for (;;) {
    // Both counters are read before the pass. A change that arrives while it collects then differs
    // from these values and ends the sleep at once instead of being missed.
    const std::uint64_t changes = d->state().changes();
    const std::uint64_t listed = parts->subs->list_version();
    // Decided before collecting, so a full pass still runs after the deadline and picks up what
    // came during the final sleep.
    const bool last = rt::Clock::now() >= w->deadline;
    auto collecting = collect(w, last);
    auto answer = co_await std::move(collecting);
    if (answer) co_return std::move(*answer);
    auto sleeping = sleep_until_change(w, changes, listed);
    co_await std::move(sleeping);
  }
}

}  // namespace qz::collab::delivery::wait
