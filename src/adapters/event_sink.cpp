#include "adapters/event_sink.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace qz::adapters::event_sink {

// The mutex serialises emitters with close(), so a pair is either queued before the close or dropped after
// it. It is held only for the (never waiting) queue step. While a hold is open, pairs gather in `held`
// under this lock alone and reach the channel together at the last release (or at a close).
struct EventSink::Slot {
  using Sender = rt::Unbounded<EventPair>::Sender;
  std::mutex m;
  std::optional<Sender> tx;
  int holds = 0;
  Sender::Batch held;
  // Every pair queued while open, held ones included; counted under `m`, read by any thread.
  std::shared_ptr<std::atomic<std::uint64_t>> queued = std::make_shared<std::atomic<std::uint64_t>>(0);

  ~Slot() { hand_over_held(); }

  // Queues the pair braced from `payload` and `raw` while the sink is open (in `held` during a hold); once
  // closed, or when the stream was dropped, the pair is simply lost.
  template <class Payload, class Raw>
  void queue(Payload&& payload, Raw&& raw) {
    std::lock_guard l(m);
    if (!tx) return;
    queued->fetch_add(1, std::memory_order_release);
    if (holds > 0) held.emplace_back(std::forward<Payload>(payload), std::forward<Raw>(raw));
    else tx->send(EventPair{std::forward<Payload>(payload), std::forward<Raw>(raw)});
  }

  // Queues every pair of `pairs` (leaving it empty) as queue() would each: once closed they are dropped,
  // into `dropped` (to be destroyed without the lock).
  void queue_all(Sender::Batch& pairs, Sender::Batch& dropped) {
    std::lock_guard l(m);
    if (!tx) {
      dropped.swap(pairs);
      return;
    }
    queued->fetch_add(pairs.size(), std::memory_order_release);
    if (holds > 0) {
      held.take_all(pairs);
    } else {
      for (; !pairs.empty(); pairs.pop_front()) tx->send(std::move(pairs.front()));
    }
  }

  // Queues what was held; dropped when the stream is gone.
  void hand_over_held() {
    if (held.empty()) return;
    if (tx && tx->send_held_all(held)) return;
    Sender::Batch dropped;
    dropped.swap(held);
  }
};

std::pair<EventSink, EventStream> EventSink::create() {
  auto [tx, rx] = rt::Unbounded<EventPair>::channel();
  auto slot = std::make_shared<Slot>();
  slot->tx.emplace(std::move(tx));
  EventStream stream(std::move(rx), slot->queued);
  return {EventSink(std::move(slot)), std::move(stream)};
}

void EventSink::emit(protocol::events::EventPayload&& payload, RawFrame&& raw) const {
  slot_->queue(std::move(payload), std::move(raw));
}

namespace {

// Turns into the payload where it is to live: a pair braced from these is built in place, with no move of
// the payload or of the frame's text.
struct MadePayload {
  protocol::events::EventPayload (*make)(void*);
  void* state;
  operator protocol::events::EventPayload() const { return make(state); }
};
struct CopiedFrame {
  std::string_view text;
  operator RawFrame() const { return RawFrame{std::string(text)}; }
};

}  // namespace

void EventSink::emit_made(protocol::events::EventPayload (*make)(void*), void* state, std::string_view raw) const {
  slot_->queue(MadePayload{make, state}, CopiedFrame{raw});
}

void EventSink::Gathered::add(protocol::events::EventPayload (*make)(void*), void* state, std::string_view raw) {
  pairs_.emplace_back(MadePayload{make, state}, CopiedFrame{raw});
}

void EventSink::emit(Gathered& gathered) const {
  if (gathered.pairs_.empty()) return;
  Slot::Sender::Batch dropped;
  slot_->queue_all(gathered.pairs_, dropped);
}

void EventSink::notice(std::string_view level, std::string message) const {
  emit(protocol::events::Notice{std::string(level), std::move(message)}, RawFrame{});
}

void EventSink::close() const {
  std::lock_guard l(slot_->m);
  // What is held goes first; the last sender leaving then wakes the stream for it.
  slot_->hand_over_held();
  slot_->tx.reset();
}

void EventSink::hold() const {
  std::lock_guard l(slot_->m);
  ++slot_->holds;
}

void EventSink::release() const {
  std::optional<rt::Unbounded<EventPair>::Sender> waker;
  {
    std::lock_guard l(slot_->m);
    if (slot_->holds == 0 || --slot_->holds > 0) return;
    slot_->hand_over_held();
    if (slot_->tx) waker = *slot_->tx;
  }
  // Woken outside the lock: the stream's reader may run right here, and may emit into this very sink.
  if (waker) waker->wake(true);
}

void EmitBatch::hold(const EventSink& sink) {
  for (const auto& s : held_)
    if (s.same_as(sink)) return;
  sink.hold();
  held_.push_back(sink);
}

void EmitBatch::release() {
  for (const auto& s : held_) s.release();
  held_.clear();
}

}  // namespace qz::adapters::event_sink
