// The event pump: one task per live harness, on its chat's queue, handing its events to the hub one at a
// time under the chat's turn lock, retiring approvals whose turn or process is gone, and recording why the
// harness stopped.

#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/strand.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace ev = protocol::events;

namespace {

// What an event says of its chat's turn: one started, one ended (which), or the chat went idle.
struct TurnMark {
  bool started = false;
  bool ended = false;
  std::optional<std::string> ended_turn;
};

TurnMark turn_mark_of(const ev::EventPayload& payload) {
  TurnMark mark;
  mark.started = std::holds_alternative<ev::TurnStarted>(payload);
  if (auto* c = std::get_if<ev::TurnCompleted>(&payload)) {
    mark.ended_turn = c->turn;
    mark.ended = true;
  } else if (auto* f = std::get_if<ev::TurnFailed>(&payload)) {
    mark.ended_turn = f->turn;
    mark.ended = true;
  } else if (auto* s = std::get_if<ev::StateChanged>(&payload)) {
    mark.ended = s->state == protocol::ids::SessionState::idle;
  }
  return mark;
}

// What a turn's end is preceded by when the log refused some of the turn's events: they reached no one.
ev::Notice dropped_notice(std::size_t count, const std::string& error) {
  return ev::Notice{"error", std::to_string(count) + " of this turn's events could not be written to the chat's log "
                                                      "and were dropped: " + error};
}

// `first` and the deltas queued right behind it, at most `room` in all. The first queued event of another
// kind is left in `carried`, to be handed on next.
std::vector<core::eventlog::EventLog::Appending> gather_deltas(adapters::EventStream& stream,
                                                               adapters::EventPair& first,
                                                               std::optional<adapters::EventPair>& carried, int room) {
  std::vector<core::eventlog::EventLog::Appending> run;
  // Room for the whole run up front: an event is half a kilobyte, each growth would move them all.
  run.reserve(static_cast<std::size_t>(std::max(room, 1)));
  auto add = [&run](adapters::EventPair& pair) {
    std::optional<std::string> raw;
    if (!pair.raw.empty()) raw = std::move(pair.raw.text);
    run.push_back({std::move(pair.payload), std::move(raw)});
  };
  add(first);
  while (static_cast<int>(run.size()) < room) {
    carried = stream.try_recv();
    if (!carried) break;
    if (!std::holds_alternative<ev::ItemDelta>(carried->payload)) break;
    add(*carried);
    carried.reset();
  }
  return run;
}

}  // namespace

rt::awaitable<void> EventHub::retire_turn_approvals(std::string session_id, SessionPtr session, std::string turn) {
  for (const std::string& id : approvals_->turn_ended(session_id, turn)) {
    ev::EventPayload resolved = ev::ApprovalResolved{id, "expired (its turn ended before it was answered)"};
    auto op = on_event_inner(session_id, session, std::move(resolved), std::nullopt, false);
    co_await std::move(op);
  }
}

rt::awaitable<void> EventHub::retire_session_approvals(std::string session_id, SessionPtr session) {
  for (const std::string& id : approvals_->harness_stopped(session_id)) {
    ev::EventPayload resolved = ev::ApprovalResolved{id, "expired (its process exited)"};
    auto op = on_event_inner(session_id, session, std::move(resolved), std::nullopt, false);
    co_await std::move(op);
  }
}

rt::awaitable<void> EventHub::pump(std::string session_id, SessionPtr session, LiveAdapter live) {
  auto queue = session->serial;
  auto loop = pump_on_queue(std::move(session_id), std::move(session), std::move(live));
  return rt::on_strand(std::move(queue), std::move(loop));
}

rt::awaitable<void> EventHub::pump_on_queue(std::string session_id, SessionPtr session, LiveAdapter live) {
  auto self = shared_from_this();
  // Whoever waits for this harness to be let go is woken however the pump ends, aborted with its chat too.
  struct RaisedAtEnd {
    std::shared_ptr<Retirement> retired;
    ~RaisedAtEnd() {
      if (retired) retired->raise();
    }
  } raised_at_end{live.retired};
  adapters::EventStream stream = live.adapter->events(*live.handle);
  // Whoever waits for the events handed on so far is let go however the pump ends.
  struct EndedAtEnd {
    std::shared_ptr<PumpProgress> pumped;
    ~EndedAtEnd() { pumped->ended(); }
  } ended_at_end{live.pumped};
  live.pumped->attach(stream.queued_count());
  std::optional<std::string> last_error;
  // Events of the running turn the log refused (a full disk): nobody saw them, so the turn's end says so.
  std::size_t refused = 0;
  std::string refusal;
  auto note_refused = [&](std::size_t events, const Result<void>& applied) {
    if (applied.ok()) return;
    refused += events;
    refusal = applied.error().to_string();
  };
  // The events of this burst whose lines wait for release. A pump stopped mid-burst (aborted) still lets
  // them go as it unwinds.
  struct HeldRun {
    subs::SubsRegistry& subs;
    const std::string& session_id;
    int events = 0;
    void release() {
      if (events == 0) return;
      subs.release(session_id);
      events = 0;
    }
    ~HeldRun() { release(); }
  } held{*subs_, session_id};
  // An event taken from the stream while gathering a run of deltas, not one itself: it is handed on next.
  std::optional<adapters::EventPair> carried;
  for (;;) {
    // A queued event is taken without a receive's coroutine frame: with an event of half a kilobyte the
    // frame is too large for Asio's frame recycling and would cost an allocation per event.
    std::optional<adapters::EventPair> item = std::move(carried);
    carried.reset();
    if (!item) item = stream.try_recv();
    if (!item) {
      auto next = co_await stream.recv();
      if (!next) break;
      item = std::move(next);
    }
    // Deltas queued one behind the other go to the hub as one run: two log writes for the burst.
    if (std::holds_alternative<ev::ItemDelta>(item->payload) && stream.has_queued()) {
      auto run = gather_deltas(stream, *item, carried, kHeldRun - held.events);
      const int count = static_cast<int>(run.size());
      {
        std::optional<rt::MutexGuard> turn = session->try_hold_turn();
        if (!turn) {
          held.release();
          turn = co_await session->hold_turn();
        }
        held.events += count;  // counted before the hub runs, so an abort inside it still releases these lines
        auto op = apply_run(session_id, session, std::move(run));
        auto applied = co_await std::move(op);
        note_refused(static_cast<std::size_t>(count), applied);
      }
      for (int i = 0; i < count; ++i) live.pumped->handed_one();
      if (held.events >= kHeldRun || (!carried && !stream.has_queued())) held.release();
      continue;
    }
    if (auto* n = std::get_if<ev::Notice>(&item->payload); n && n->level == "error") last_error = n->message;
    auto [started, ended, ended_turn] = turn_mark_of(item->payload);
    std::optional<std::string> raw;
    if (!item->raw.empty()) raw = std::move(item->raw.text);
    // Held only with the next event already queued: the loop comes back to release.
    const bool hold = held.events + 1 < kHeldRun && stream.has_queued();
    {
      std::optional<rt::MutexGuard> turn = session->try_hold_turn();
      if (!turn) {
        held.release();  // held lines never wait on a turn
        turn = co_await session->hold_turn();
      }
      if (ended && refused > 0) {
        held.release();
        auto telling = on_event_inner(session_id, session, dropped_notice(refused, refusal), std::nullopt, false);
        co_await std::move(telling);
      }
      if (started || ended) refused = 0;
      if (hold) ++held.events;  // counted before the hub runs, so an abort inside it still releases this line
      auto op = apply_event(session_id, session, std::move(item->payload), std::move(raw), false, hold);
      auto applied = co_await std::move(op);
      note_refused(1, applied);
    }
    live.pumped->handed_one();
    if (!hold) held.release();
    if (ended_turn) {
      auto op = retire_turn_approvals(session_id, session, *ended_turn);
      co_await std::move(op);
    }
    if (started || ended) prompt_marks_->forget(session_id);
    if (ended)
      for (const auto& weak : observers_)
        if (auto observer = weak.lock()) observer->turn_ended(session_id);
  }

  auto letting_go = let_go(session_id, session, std::move(live), std::move(last_error));
  co_await std::move(letting_go);
}

rt::awaitable<void> EventHub::let_go(std::string session_id, SessionPtr session, LiveAdapter live,
                                     std::optional<std::string> last_error) {
  auto is_this = [&live](std::optional<LiveAdapter>& l) { return l && l->handle == live.handle; };
  const bool current = session->with_live(is_this);
  if (current) {
    auto retire = retire_session_approvals(session_id, session);
    co_await std::move(retire);
    session->with_live([&](std::optional<LiveAdapter>& l) {
      if (is_this(l)) l.reset();
    });
    std::string reason = last_error.value_or("the agent process exited");
    log::warn(targets::kEvents, "agent process stopped unexpectedly",
              {log::kv("session", session_id), log::kv("reason", reason)});
    auto turn = co_await session->hold_turn();
    ev::EventPayload stopped_event = ev::AgentStopped{reason};
    auto op = on_event_inner(session_id, session, std::move(stopped_event), std::nullopt, false);
    co_await std::move(op);
  }
  if (live.retired) live.retired->raise();
  auto stop = live.stop_own();
  auto stopped = co_await std::move(stop);
  if (!stopped.ok()) {
    auto error = stopped.error().to_string();
    log::warn(targets::kEvents, "adapter stop failed", {log::kv("session", session_id), log::kv("error", error)});
  }
  if (auto child = live.handle->child_process()) {
    auto database = processes_;
    auto pid = static_cast<std::int32_t>(child->pid);
    auto remove = [database, session_id, pid] { remove_process_row(*database, session_id, pid); };
    auto removed = rt::spawn_blocking(std::move(remove));
    co_await std::move(removed);
  }
  const bool superseded = !current;
  log::info(targets::kEvents, "adapter event stream ended; this handle has no live process",
            {log::kv("session", session_id), log::kv("superseded", superseded)});
}

}  // namespace qz::engine
