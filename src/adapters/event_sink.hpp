#pragma once
// The one way an adapter reports what its harness does: protocol events, each with the raw wire text it
// came from, queued for the chat's event pump.
//
//   auto [sink, events] = EventSink::create();   // the handle keeps `events` until the engine takes it
//   sink.emit(payload, RawFrame{line});          // never waits, never fails
//   sink.notice("error", "the agent exited with status 1");
//   sink.close();                                // once the harness is gone; later emits are dropped
//
//   { EmitBatch batch; batch.hold(sink); ... }    // what one read produced reaches the stream at once
//   EventSink::Gathered g; g.add(make, line); ... sink.emit(g);   // made in a row, queued under one lock
//
// Copies share one slot, so closing through any copy closes them all. The engine's stream (`events`) ends
// once the sink is closed (or every copy is gone) and what was queued before has been received. The queue is
// unbounded: a slow engine makes it grow instead of holding up the adapter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/events.hpp"
#include "support/rt/mpsc.hpp"

namespace qz::adapters {

// The raw wire form of the harness message behind an event; empty when there is none, as for notices.
struct RawFrame {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawFrame&) const = default;
};

struct EventPair {
  protocol::events::EventPayload payload;
  RawFrame raw;
};

// The engine's side of a sink's queue: its receiver, which also tells how many pairs the sink has queued.
class EventStream : public rt::Receiver<EventPair> {
 public:
  EventStream() = default;
  EventStream(rt::Receiver<EventPair> rx, std::shared_ptr<const std::atomic<std::uint64_t>> queued)
      : rt::Receiver<EventPair>(std::move(rx)), queued_(std::move(queued)) {}

  // The pairs the sink has queued so far, those an open hold keeps back included: a reader that has taken
  // this many has taken everything emitted before it asked. Any thread may ask.
  std::uint64_t queued_so_far() const { return queued_ ? queued_->load(std::memory_order_acquire) : 0; }
  // The count queued_so_far reads, for a reader's watchers on other threads.
  std::shared_ptr<const std::atomic<std::uint64_t>> queued_count() const { return queued_; }

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> queued_;
};

namespace event_sink {

class EventSink {
 public:
  // An open sink and the receiving side of its queue.
  static std::pair<EventSink, EventStream> create();

  // Queues the pair while the sink is open; otherwise, or when the stream was dropped, drops it.
  void emit(protocol::events::EventPayload&& payload, RawFrame&& raw) const;

  // emit() of a payload that `make` (() -> EventPayload) builds where the queue keeps it, and of a raw frame
  // copied there from `raw`: the event is not moved on its way, for the events a harness sends most.
  template <class Make>
  void emit_made(Make& make, std::string_view raw) const {
    emit_made(
        +[](void* m) -> protocol::events::EventPayload { return (*static_cast<Make*>(m))(); }, &make, raw);
  }

  // Pairs one caller makes in a row, queued on their sink together (emit(Gathered&)): for a caller that
  // makes many under a lock of its own, which orders them with every other emit they must come before.
  class Gathered {
   public:
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;

    // As emit_made, into this batch.
    template <class Make>
    void add(Make& make, std::string_view raw) {
      add(
          +[](void* m) -> protocol::events::EventPayload { return (*static_cast<Make*>(m))(); }, &make, raw);
    }
    bool empty() const { return pairs_.empty(); }

   private:
    friend class EventSink;
    void add(protocol::events::EventPayload (*make)(void*), void* state, std::string_view raw);
    rt::UnboundedSender<EventPair>::Batch pairs_;
  };

  // Queues every pair of `gathered`, in order, as emit() would one by one, and leaves it empty. They are
  // queued now: an emit from another thread while they were gathered comes before them.
  void emit(Gathered& gathered) const;

  // Emits a `notice` with an empty raw frame. Levels in use: "warn" (degraded) and "error" (failures; the
  // last "error" notice becomes the reason given when the harness stops on its own).
  void notice(std::string_view level, std::string message) const;

  // Drops the sending side: the stream ends after what was already queued. Closing again does nothing.
  void close() const;

  // While a hold is open, emits (through any copy, from any thread) are queued in order without waking the
  // stream's reader; the last release wakes it once for all of them, on the releasing thread when the
  // reader's executor allows: the burst is then taken while it is still in this core's cache, and the reader
  // runs before release returns, so release holding no lock. Holds nest. Use EmitBatch.
  void hold() const;
  void release() const;

  bool same_as(const EventSink& other) const { return slot_ == other.slot_; }

 private:
  struct Slot;
  void emit_made(protocol::events::EventPayload (*make)(void*), void* state, std::string_view raw) const;
  explicit EventSink(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// Holds each sink it is given until it goes: the events one read of a harness's output produced reach each
// stream's reader together, for one wake-up instead of one per event. Order and the sink's contract are
// unchanged; only the moment the reader is woken moves to the batch's end. Keep it to one synchronous step,
// and release it (or let it go) holding no lock: the readers may run inside the release.
class EmitBatch {
 public:
  EmitBatch() = default;
  EmitBatch(const EmitBatch&) = delete;
  EmitBatch& operator=(const EmitBatch&) = delete;
  ~EmitBatch() { release(); }

  // Holds `sink` unless this batch holds it already.
  void hold(const EventSink& sink);
  // Releases every sink held so far; the batch may be used again.
  void release();

 private:
  std::vector<EventSink> held_;
};

}  // namespace event_sink

using event_sink::EmitBatch;
using event_sink::EventSink;

}  // namespace qz::adapters
