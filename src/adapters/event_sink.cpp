#include "adapters/event_sink.hpp"

#include <mutex>
#include <optional>

namespace qz::adapters::event_sink {

// The mutex serialises emitters with close(), so a pair is either queued before the close or dropped after
// it. It is held only for the (never waiting) queue step.
struct EventSink::Slot {
  std::mutex m;
  std::optional<rt::Unbounded<EventPair>::Sender> tx;
  int holds = 0;
};

std::pair<EventSink, EventStream> EventSink::create() {
  auto [tx, rx] = rt::Unbounded<EventPair>::channel();
  auto slot = std::make_shared<Slot>();
  slot->tx.emplace(std::move(tx));
  return {EventSink(std::move(slot)), std::move(rx)};
}

void EventSink::emit(protocol::events::EventPayload&& payload, RawFrame&& raw) const {
  std::lock_guard l(slot_->m);
  if (!slot_->tx) return;
  // Refused once the stream was dropped: the pair is simply lost.
  if (slot_->holds > 0)
    slot_->tx->emplace_held(std::move(payload), std::move(raw));
  else
    slot_->tx->send(EventPair{std::move(payload), std::move(raw)});
}

void EventSink::notice(std::string_view level, std::string message) const {
  emit(protocol::events::Notice{std::string(level), std::move(message)}, RawFrame{});
}

void EventSink::close() const {
  std::lock_guard l(slot_->m);
  // The last sender leaving hands held pairs over as well.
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
