// Attach: a client subscribes to a chat and receives, before any live event of the subscription, either the
// events it missed (replay) or the chat's state (snapshot). Reading the log, registering the subscription and
// queueing that notification all happen under the chat's event lock, which the hub holds while it appends
// and publishes; so every event is either inside the notification or reaches the subscription live, once.

#include "daemon/engine/chats/hub/attach.hpp"

#include <chrono>
#include <mutex>
#include <variant>

#include "adapters/harness.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/base/paging.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "daemon/engine/chats/hub/present.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;
namespace ce = core::eventlog;
using protocol::session::SessionMeta;

namespace {

constexpr const char* kConnClosed = "connection closed while attaching subscription";

std::uint64_t behind(std::uint64_t last, std::uint64_t since) { return last > since ? last - since : 0; }

double ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whatever a failed fold threw or returned, the attach goes on without a prepared snapshot.
rt::awaitable<std::optional<ce::SnapshotRead>> fold_prepared(ce::PreparedSnapshot prepared) {
  try {
    auto op = rt::spawn_blocking([p = std::move(prepared)]() mutable { return ce::SnapshotRead::fold(std::move(p)); });
    auto folded = co_await std::move(op);
    if (!folded.ok()) co_return std::nullopt;
    co_return std::move(*folded);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the attach itself was cancelled
  } catch (const std::exception&) {}
  co_return std::nullopt;
}

// A long log is folded outside the event lock, from the point it was at under the lock; only what is logged
// meanwhile is folded under it later. None when the fold failed.
rt::awaitable<std::optional<ce::SnapshotRead>> prepare_snapshot(SessionPtr session) {
  std::optional<ce::PreparedSnapshot> point;
  {
    auto guard = co_await session->hold_events();
    auto log = session->log;
    auto op = rt::spawn_blocking([log] { return log->prepare_snapshot(); });
    auto captured = co_await std::move(op);
    point = std::move(captured);
  }
  std::optional<ce::SnapshotRead> prepared;
  if (point) {
    auto op = fold_prepared(std::move(*point));
    auto folded = co_await std::move(op);
    prepared = std::move(folded);
  }
  co_return prepared;
}

// The replay texts of the events after `since_seq` with the seq they reach, when they are close enough to
// the end for a replay. Under the chat's event hold.
struct Replay {
  std::vector<ReplayText> read;       // texts made or copied for this replay, when there are
  std::span<const ReplayText> texts;  // the replay's texts: `read`, or the chat's kept ones
  std::uint64_t high_water = 0;
};

// The replay texts of the events after `since`: those kept from earlier replays, the rest read from the log
// and written as clients receive them, then kept too. Blocks (the log may be read).
std::vector<ReplayText> replay_texts(DaemonSession& session, PresentationPort& presentation, std::uint64_t since) {
  std::vector<ReplayText> out;
  std::uint64_t from = since;
  if (auto kept = session.replay_texts.after(since)) {
    out.assign(kept->texts.begin(), kept->texts.end());
    from = kept->to;
  }
  const auto events = session.log->read_since(from);
  std::vector<ReplayText> made;
  made.reserve(events.size());
  for (const auto& e : events) {
    std::string text = needs_presentation(e.payload) ? presented(e, presentation).to_json() : e.to_json();
    made.push_back({e.seq, e.payload.index(), std::make_shared<const std::string>(std::move(text))});
  }
  session.replay_texts.keep(from, made);
  out.insert(out.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  return out;
}

std::uint64_t last_seq_of(const DaemonSession& session) {
  return session.read_meta([](const SessionMeta& m) { return m.last_seq; });
}

// Whether the chat's record puts `since_seq` close enough to its end for a replay.
bool within_window(std::uint64_t last, std::optional<std::uint64_t> since_seq) {
  return since_seq && last >= *since_seq && last - *since_seq < kReplayWindow + 1;
}

// Nothing logged since the kept texts: they are the whole replay, sent from where they are kept (the
// caller's event hold keeps them), and the log is not read. None otherwise. Never blocks.
std::optional<std::span<const ReplayText>> kept_replay(const DaemonSession& session, std::uint64_t since) {
  auto kept = session.replay_texts.after(since);
  if (!kept || kept->to < session.log->last_seq()) return std::nullopt;
  return kept->texts;
}

// `replay` with the seq it reaches; none when that leaves it too far behind for a replay after all.
std::optional<Replay> reaching(Replay replay, std::uint64_t since, std::uint64_t last) {
  replay.high_water = replay.texts.empty() ? last : replay.texts.back().seq;
  if (behind(replay.high_water, since) >= kReplayWindow + 1) return std::nullopt;
  return replay;
}

rt::awaitable<std::optional<Replay>> read_replay(SessionPtr session, std::optional<std::uint64_t> since_seq,
                                                 std::shared_ptr<PresentationPort> presentation) {
  const std::uint64_t last = last_seq_of(*session);
  if (!within_window(last, since_seq)) co_return std::nullopt;
  const std::uint64_t since = *since_seq;
  Replay replay;
  if (auto kept = kept_replay(*session, since)) {
    replay.texts = *kept;
  } else {
    auto op =
        rt::spawn_blocking([session, presentation, since] { return replay_texts(*session, *presentation, since); });
    replay.read = co_await std::move(op);
    replay.texts = replay.read;
  }
  co_return reaching(std::move(replay), since, last);
}

// The replay's notification line. At the full level the events go out from the texts kept joined, without
// a copy into the line.
text::Line replay_notification(DaemonSession& session, std::uint64_t since, const Replay& replay, bool status_level,
                               std::string_view subscription_id, const NotificationWriter& notifications) {
  if (!status_level && !replay.texts.empty()) {
    if (auto parts = session.replay_texts.joined_after(since, replay.texts.back().seq))
      return text::Line(notifications.replay_head(subscription_id),
                        std::make_shared<const text::Parts>(std::move(*parts)),
                        notifications.replay_tail(replay.high_water));
  }
  std::vector<std::string_view> lines;
  lines.reserve(replay.texts.size());
  for (const auto& t : replay.texts) {
    if (status_level && !subs::status_kind(t.kind)) continue;
    lines.push_back(*t.json);
  }
  return notifications.replay(subscription_id, lines, replay.high_water);
}

// The snapshot body with its transcript part added, folded from the log (from `prepared` when there is one):
// items, messages, the pending requests, presented; and the seq the fold reaches.
rt::awaitable<std::pair<json::Value, std::uint64_t>> fold_transcript(SessionPtr session, SessionMeta meta, bool live,
                                                                     std::optional<std::uint64_t> tail_items,
                                                                     std::optional<ce::SnapshotRead> prepared,
                                                                     std::shared_ptr<PresentationPort> presentation,
                                                                     json::Value body) {
  auto log = session->log;
  // Only the tail logged since the preparation is folded here; without one, the whole log.
  auto op = rt::spawn_blocking([log, meta, read = std::move(prepared)]() mutable {
    std::optional<ce::SessionSnapshot> s;
    if (read) s = log->finish_prepared_snapshot(std::move(*read), meta);
    if (!s) s = log->snapshot(meta);
    return std::move(*s);
  });
  auto snap = co_await std::move(op);
  const std::size_t cut = tail_items ? events::attach_cut(snap.items, *tail_items, live) : 0;
  body["items"] = events::present_items(std::span(snap.items).subspan(cut), live);
  body["messages"] = events::present_messages(snap.messages, cut, UINT64_MAX);
  json::Value pending = json::Value::array();
  for (auto& request : snap.recovery.pending) {
    present_request(request, *presentation);
    pending.push_back(json::to_tree(request));
  }
  body["pending"] = std::move(pending);
  if (tail_items) body["items_before"] = static_cast<std::uint64_t>(cut);
  co_return std::make_pair(std::move(body), snap.recovery.event_seq);
}

// Catches the chat's transcript index up outside the event lock, so that under it only what is logged
// meanwhile is folded: whether the index can give the snapshot.
rt::awaitable<bool> prepare_index(SessionPtr session) {
  auto op = rt::spawn_blocking([session] {
    std::lock_guard lock(session->transcript.mutex());
    return session->transcript.catch_up(*session->log).ok() && !session->transcript.folded_unnumbered();
  });
  const bool ready = co_await std::move(op);
  co_return ready;
}

// The snapshot line written from the chat's transcript index: the bytes of fold_transcript's body put into
// the snapshot, the items' array (some megabytes for a long chat) carried as the index keeps it. None when
// the index can't give it.
rt::awaitable<std::optional<text::Line>> indexed_snapshot(SessionPtr session, std::string subscription_id,
                                                          protocol::ids::SessionState state, bool live,
                                                          std::optional<std::uint64_t> tail_items,
                                                          std::shared_ptr<PresentationPort> presentation,
                                                          json::Value meta,
                                                          std::shared_ptr<const NotificationWriter> notifications) {
  auto op = rt::spawn_blocking([session, state, live, tail_items] {
    return events::attach_transcript(session->transcript, *session->log, state, live, tail_items);
  });
  auto folded = co_await std::move(op);
  if (!folded) co_return std::nullopt;
  std::string head;
  notifications->begin_snapshot(head, subscription_id);
  head += "{\"meta\":";
  json::append_dump(head, meta);
  head += ",\"items\":";
  json::Value pending = json::Value::array();
  for (auto& request : folded->pending) {
    present_request(request, *presentation);
    pending.push_back(json::to_tree(request));
  }
  std::string tail = ",\"messages\":";
  json::append_dump(tail, folded->messages);
  tail += ",\"pending\":";
  json::append_dump(tail, pending);
  if (tail_items) {
    tail += ",\"items_before\":";
    json::append_dump(tail, json::Value(folded->cut));
  }
  tail += '}';
  notifications->end_snapshot(tail, folded->event_seq);
  co_return text::Line(std::move(head), std::move(folded->items), tail);
}

}  // namespace

rt::awaitable<EventHub::Notification> EventHub::notification(
    std::string session_id, SessionPtr session, std::string subscription_id, std::optional<std::uint64_t> since_seq,
    bool status_level, std::optional<std::uint64_t> tail_items, std::uint64_t conn_id, subs::ConnSender conn,
    std::optional<ce::SnapshotRead> prepared, bool from_index) {
  auto reading = read_replay(session, since_seq, ports_.presentation);
  std::optional<Replay> replay = co_await std::move(reading);
  if (replay) {
    text::Line line =
        replay_notification(*session, *since_seq, *replay, status_level, subscription_id, *subs_->notifications());
    auto registration = subs_->register_subscription(subscription_id, session_id, status_level, conn_id, conn);
    co_return Notification{std::move(line), registration};
  }

  auto registration = subs_->register_subscription(subscription_id, session_id, status_level, conn_id, conn);
  const bool live = session->live_copy().has_value();
  SessionMeta meta = session->meta_copy();
  const SessionMeta shown = table_->present_meta(meta);
  json::Value body = json::Value::object();
  body["meta"] = json::to_tree(shown);
  std::uint64_t event_seq = meta.last_seq;
  if (status_level) {
    body["items"] = json::Value::array();
    body["messages"] = json::Value::array();
    body["pending"] = json::Value::array();
  } else {
    if (from_index) {
      auto indexing = indexed_snapshot(session, subscription_id, meta.state, live, tail_items, ports_.presentation,
                                       body["meta"], subs_->notifications());
      auto indexed = co_await std::move(indexing);
      if (indexed) co_return Notification{std::move(*indexed), registration};
    }
    auto folding = fold_transcript(session, std::move(meta), live, tail_items, std::move(prepared), ports_.presentation,
                                   std::move(body));
    auto folded = co_await std::move(folding);
    body = std::move(folded.first);
    event_seq = folded.second;
  }
  co_return Notification{subs_->notifications()->snapshot(subscription_id, json::dump(body), event_seq), registration};
}

rt::awaitable<Result<void>> EventHub::attach_tail(std::string session_id, std::string subscription_id,
                                                  std::optional<std::uint64_t> since_seq, bool status_level,
                                                  std::optional<std::uint64_t> tail_items, std::uint64_t conn_id,
                                                  subs::ConnSender conn) {
  auto self = shared_from_this();
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  // The notification's room is taken now, so nothing waits for queue room under the event lock.
  auto reserved = co_await conn.reserve();
  if (!reserved) co_return internal(kConnClosed);
  rt::Permit<text::Line> slot = std::move(*reserved);

  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t last_before = session->read_meta([](const auto& m) { return m.last_seq; });
  const bool cold = !status_level && last_before >= kReplayWindow + 1 &&
                    (!since_seq || behind(last_before, *since_seq) >= kReplayWindow + 1);

  std::optional<rt::SemaphorePermit> preparation;
  std::optional<ce::SnapshotRead> prepared;
  bool from_index = false;
  if (cold) {
    auto permit = co_await snapshot_preparations_.acquire();
    preparation = std::move(permit);
    // The chat's transcript index (what `session.items` pages) is kept between attaches; the log is folded
    // afresh only where the index can't stand for that fold.
    auto indexing = prepare_index(session);
    from_index = co_await std::move(indexing);
    if (!from_index) {
      auto preparing = prepare_snapshot(session);
      prepared = co_await std::move(preparing);
    }
    if (!prepared && !from_index) preparation.reset();
  }
  const auto prepared_at = std::chrono::steady_clock::now();

  std::chrono::steady_clock::time_point locked_at;
  std::chrono::steady_clock::time_point released_at;
  {
    auto guard = co_await session->hold_events();
    locked_at = std::chrono::steady_clock::now();
    auto making = notification(session_id, session, subscription_id, since_seq, status_level, tail_items, conn_id, conn,
                               std::move(prepared), from_index);
    Notification made = co_await std::move(making);

    auto unregister = [&] { subs_->remove_registration(conn_id, subscription_id, made.registration); };
    // Archive and delete take the chat out of the table, then end its subscriptions once. Looked at after
    // registering: either that ending comes later and takes this one too, or the chat is gone here.
    if (table_->get_daemon_session(session_id) != session) {
      unregister();
      co_return not_found("unknown session " + session_id);
    }
    slot.send(std::move(made.line));
    if (conn.is_closed()) {
      unregister();
      co_return internal(kConnClosed);
    }
    released_at = std::chrono::steady_clock::now();
  }

  if (cold)
    log::debug(targets::kEvents, "cold attach snapshot timing",
               {log::kv("session_id", session_id), log::kv("preparation_ms", ms_since(started, prepared_at)),
                log::kv("final_lock_ms", ms_since(locked_at, released_at))});

  wake_opened(session_id, session, status_level);
  co_return ok();
}

std::optional<Result<void>> EventHub::attach_now(const std::string& session_id, const std::string& subscription_id,
                                                 std::optional<std::uint64_t> since_seq, bool status_level,
                                                 std::uint64_t conn_id, subs::ConnSender& conn) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) return Result<void>(not_found("unknown session " + session_id));
  // What would wait (room in the queue, the event hold, a read of the log) is left to attach_tail, as is
  // a closed connection: nothing is done here until it is sure not to.
  std::optional<rt::Permit<text::Line>> slot = conn.try_reserve();
  if (!slot) return std::nullopt;
  std::optional<rt::MutexGuard> guard = session->try_hold_events();
  if (!guard) return std::nullopt;
  const std::uint64_t last = last_seq_of(*session);
  if (!within_window(last, since_seq)) return std::nullopt;
  auto kept = kept_replay(*session, *since_seq);
  if (!kept) return std::nullopt;
  Replay texts;
  texts.texts = *kept;
  std::optional<Replay> replay = reaching(std::move(texts), *since_seq, last);
  if (!replay) return std::nullopt;

  text::Line line =
      replay_notification(*session, *since_seq, *replay, status_level, subscription_id, *subs_->notifications());
  auto registration = subs_->register_subscription(subscription_id, session_id, status_level, conn_id, conn);
  auto unregister = [&] { subs_->remove_registration(conn_id, subscription_id, registration); };
  // As in attach_tail: an archive or delete that took the chat out already has ended its subscriptions.
  if (table_->get_daemon_session(session_id) != session) {
    unregister();
    return Result<void>(not_found("unknown session " + session_id));
  }
  // A writer on this worker runs after this step, when the caller has queued its reply: it writes both
  // at once.
  slot->send(std::move(line));
  if (conn.is_closed()) {
    unregister();
    return Result<void>(internal(kConnClosed));
  }
  guard.reset();
  wake_opened(session_id, session, status_level);
  return ok();
}

std::variant<Result<void>, rt::awaitable<Result<void>>> EventHub::attach(
    std::string session_id, std::string subscription_id, std::optional<std::uint64_t> since_seq, bool status_level,
    std::optional<std::uint64_t> tail_items, std::uint64_t conn_id, subs::ConnSender conn) {
  if (auto now = attach_now(session_id, subscription_id, since_seq, status_level, conn_id, conn))
    return std::move(*now);
  return attach_tail(std::move(session_id), std::move(subscription_id), since_seq, status_level, tail_items, conn_id,
                     std::move(conn));
}

void EventHub::wake_opened(const std::string& session_id, const SessionPtr& session, bool status_level) {
  // Opening a chat brings its harness back, in the background; the attach has already succeeded.
  const bool archived = session->read_meta([](const SessionMeta& m) { return m.archived; });
  if (status_level || archived || session->live_copy() || !bring_up_) return;
  // A chat known to have nothing to resume from is not woken: the bring-up could only refuse.
  if (auto known = known_resume_id(*session); known && !*known) {
    if (log::enabled(log::Level::debug, targets::kEvents)) {
      auto error = EngineError::from(cannot_resume(session->meta_copy())).message;
      log::debug(targets::kEvents, "resume on open skipped", {log::kv("session", session_id), log::kv("error", error)});
    }
    return;
  }
  session->tasks.spawn(ex_, [bring_up = bring_up_, session, session_id]() -> rt::awaitable<void> {
    auto op = bring_up(session_id, session);
    auto r = co_await std::move(op);
    if (!r.ok() && log::enabled(log::Level::debug, targets::kEvents)) {
      auto error = EngineError::from(r.error()).message;
      log::debug(targets::kEvents, "resume on open skipped", {log::kv("session", session_id), log::kv("error", error)});
    }
  });
}

}  // namespace qz::engine
