#pragma once
// Multi-producer, single-consumer channels: bounded Mpsc<T> (senders wait for room) and Unbounded<T>.
//
//   auto [tx, rx] = rt::Mpsc<Line>::channel(64);
//   co_await tx.send(line);                          // false: the receiver is gone (or closed)
//   co_await tx.send_last(line);                     // as send; a waiting receiver runs on this thread at once
//   tx.try_send_last(std::move(line));               // never waits: sent, full or closed; as send_last
//   tx.try_send_held(std::move(line)); tx.wake();     // a burst queued while the receiver sleeps, then one wake
//   while (auto line = co_await rx.recv()) { ... }   // nullopt: every sender gone and the queue drained
//
// - A receiver drains everything queued before it sees the end, also after the last sender is gone.
// - Once the receiver is dropped (or close() was called), every send fails at once, waiting senders
//   included; what was still queued is dropped with the receiver.
// - reserve() waits for room and hands out a Permit: sending with it cannot fail or wait, which lets a
//   caller keep its value until room is certain. An unused permit gives its room back when dropped. Live
//   permits count as senders: the channel does not end while one exists.
// - Capacity counts queued values plus live permits; waiting senders get room in arrival order. try_recv
//   takes up to 64 values at a time (their room freed then), so the receiver may hold that many more.
// - A held value waits in the queue with the receiver left waiting; the receiver gets it, oldest first, at
//   the next wake() or any other send (or once the last sender is gone).

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/rt/detail/ring.hpp"
#include "support/rt/detail/wait.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

template <class T>
class Permit;
template <class T>
class Receiver;

enum class TrySend { sent, full, closed };

namespace detail {

// How a send hands its value to a waiting receiver: posted to it, run on the sender's thread (complete_here),
// or not at all yet (held in the queue until a wake).
enum class Handoff { posted, here, held };

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using RecvSig = void(error_code, std::optional<T>);
  using ReserveSig = void(error_code, std::optional<Permit<T>>);
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  // ---- senders

  void add_sender() {
    std::lock_guard l(m_);
    ++senders_;
  }

  void drop_sender() {
    std::optional<Waiter<RecvSig>> rx;
    std::optional<T> value;
    std::vector<Waiter<ReserveSig>> granted;
    {
      std::lock_guard l(m_);
      --senders_;
      settle_after_sender_locked(rx, value, granted);
    }
    finish_grants(granted);
    if (rx) complete(std::move(*rx), error_code(), std::move(value));
  }

  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }

  bool has_queued() const {
    std::lock_guard l(m_);
    return !queue_.empty();
  }

  // Sends at once when there is room and nobody waits for it; `value` is moved from only when sent.
  TrySend try_push(T& value, bool bounded, Handoff handoff = Handoff::posted) {
    std::optional<Waiter<RecvSig>> rx;
    {
      std::lock_guard l(m_);
      if (closed_) return TrySend::closed;
      if (bounded && !(reservers_.empty() && has_room_locked())) return TrySend::full;
      if (!receiver_ || handoff == Handoff::held) {
        queue_.push_back(std::move(value));
        return TrySend::sent;
      }
      rx.swap(receiver_);
      take_oldest_locked(value);
    }
    // One value in, one out to the waiting receiver: no room was used.
    if (handoff == Handoff::here) complete_here(std::move(*rx), error_code(), std::optional<T>(std::move(value)));
    else complete(std::move(*rx), error_code(), std::optional<T>(std::move(value)));
    return TrySend::sent;
  }

  // Unbounded only: every value of `values` queued in order in one step, leaving `values` empty, without
  // waking a waiting receiver (as try_push with Handoff::held); false when closed (`values` is then left as
  // it was).
  bool append_held(Ring<T>& values) {
    std::lock_guard l(m_);
    if (closed_) return false;
    queue_.take_all(values);
    return true;
  }

  // A waiting receiver gets the oldest queued value: on the caller's thread when `here` (complete_here).
  void wake(bool here) {
    std::optional<Waiter<RecvSig>> rx;
    std::optional<T> value;
    std::vector<Waiter<ReserveSig>> granted;
    {
      std::lock_guard l(m_);
      if (!take_receiver_for_held_locked(rx, value, granted)) return;
    }
    finish_grants(granted);
    if (here) complete_here(std::move(*rx), error_code(), std::move(value));
    else complete(std::move(*rx), error_code(), std::move(value));
  }

  // nullopt with `closed` set, or nullopt for no room now.
  std::optional<Permit<T>> try_reserve(bool& closed) {
    {
      std::lock_guard l(m_);
      closed = closed_;
      if (closed_ || !reservers_.empty() || !has_room_locked()) return std::nullopt;
      ++reserved_;
      ++senders_;
    }
    return Permit<T>(this->shared_from_this());
  }

  void reserve_async(Waiter<ReserveSig> w) {
    bool closed = false;
    {
      std::lock_guard l(m_);
      if (closed_) {
        closed = true;
      } else if (!reservers_.empty() || !has_room_locked()) {
        hook_cancel(w, this->shared_from_this());
        reservers_.push(std::move(w));
        return;
      } else {
        ++reserved_;
        ++senders_;
      }
    }
    if (closed) complete(std::move(w), error_code(), std::optional<Permit<T>>());
    else complete(std::move(w), error_code(), std::optional<Permit<T>>(Permit<T>(this->shared_from_this())));
  }

  // An unused permit was dropped: its room goes to the next waiting sender.
  void release_permit() {
    std::vector<Waiter<ReserveSig>> granted;
    std::optional<Waiter<RecvSig>> rx;
    std::optional<T> value;
    {
      std::lock_guard l(m_);
      --reserved_;
      --senders_;
      grant_locked(granted);
      settle_after_sender_locked(rx, value, granted);
    }
    finish_grants(granted);
    if (rx) complete(std::move(*rx), error_code(), std::move(value));
  }

  void send_with_permit(T value) {
    std::vector<Waiter<ReserveSig>> granted;
    std::optional<Waiter<RecvSig>> rx;
    {
      std::lock_guard l(m_);
      --reserved_;
      --senders_;
      if (receiver_gone_) {
        // Dropped: `value` dies after the lock is released.
      } else if (receiver_) {
        rx.swap(receiver_);
        take_oldest_locked(value);
        grant_locked(granted);  // one value leaves as one enters, so the permit's room is free again
      } else {
        queue_.push_back(std::move(value));
      }
    }
    finish_grants(granted);
    if (rx) complete(std::move(*rx), error_code(), std::optional<T>(std::move(value)));
  }

  // ---- receiver

  enum class Poll { value, ended, empty };

  Poll poll(std::optional<T>& out) {
    std::vector<Waiter<ReserveSig>> granted;
    {
      std::lock_guard l(m_);
      if (queue_.empty()) return ended_locked() ? Poll::ended : Poll::empty;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      grant_locked(granted);
    }
    finish_grants(granted);
    return Poll::value;
  }

  // The oldest `max` queued values (all of them when there are no more) move to `out`, which must be empty,
  // at once; the room they leave goes to waiting senders.
  Poll poll_some(Ring<T>& out, std::size_t max) {
    std::vector<Waiter<ReserveSig>> granted;
    {
      std::lock_guard l(m_);
      if (queue_.empty()) return ended_locked() ? Poll::ended : Poll::empty;
      if (queue_.size() <= max) {
        queue_.swap(out);
      } else {
        for (std::size_t i = 0; i < max; ++i) {
          out.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      grant_locked(granted);
    }
    finish_grants(granted);
    return Poll::value;
  }

  bool unbounded() const { return capacity_ == kUnbounded; }

  void recv_async(Waiter<RecvSig> w) {
    std::optional<T> value;
    std::vector<Waiter<ReserveSig>> granted;
    error_code ec;
    {
      std::lock_guard l(m_);
      if (!queue_.empty()) {
        value.emplace(std::move(queue_.front()));
        queue_.pop_front();
        grant_locked(granted);
      } else if (!ended_locked()) {
        if (!receiver_) {
          hook_cancel(w, this->shared_from_this());
          receiver_.emplace(std::move(w));
          return;
        }
        ec = boost::asio::error::already_started;
      }
    }
    finish_grants(granted);
    complete(std::move(w), ec, std::move(value));
  }

  // No new sends; what is queued (and what live permits still send) can be drained.
  void close() {
    std::list<Waiter<ReserveSig>> failed;
    std::optional<Waiter<RecvSig>> rx;
    {
      std::lock_guard l(m_);
      closed_ = true;
      failed = reservers_.take_all();
      take_receiver_if_ended_locked(rx);
    }
    for (auto& w : failed) complete(std::move(w), error_code(), std::optional<Permit<T>>());
    if (rx) complete(std::move(*rx), error_code(), std::optional<T>());
  }

  void drop_receiver() {
    Ring<T> dropped;
    std::list<Waiter<ReserveSig>> failed;
    std::optional<Waiter<RecvSig>> rx;
    {
      std::lock_guard l(m_);
      closed_ = true;
      receiver_gone_ = true;
      dropped.swap(queue_);
      failed = reservers_.take_all();
      rx.swap(receiver_);
    }
    for (auto& w : failed) complete(std::move(w), error_code(), std::optional<Permit<T>>());
    if (rx) complete(std::move(*rx), error_code(), std::optional<T>());
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<RecvSig>> rx;
    std::optional<Waiter<ReserveSig>> tx;
    {
      std::lock_guard l(m_);
      if (receiver_ && receiver_->id == id) rx.swap(receiver_);
      else tx = reservers_.remove(id);
    }
    if (rx) complete(std::move(*rx), aborted(), std::optional<T>());
    if (tx) complete(std::move(*tx), aborted(), std::optional<Permit<T>>());
  }

 private:
  bool has_room_locked() const { return capacity_ == kUnbounded || queue_.size() + reserved_ < capacity_; }

  // Drained and nothing more can come.
  bool ended_locked() const { return queue_.empty() && (senders_ == 0 || (closed_ && reserved_ == 0)); }

  void take_receiver_if_ended_locked(std::optional<Waiter<RecvSig>>& rx) {
    if (receiver_ && ended_locked()) rx.swap(receiver_);
  }

  // For a waiting receiver about to get `value`: held values go first, so it gets the oldest of them and
  // `value` queues behind them.
  void take_oldest_locked(T& value) {
    if (queue_.empty()) return;
    queue_.push_back(std::move(value));
    value = std::move(queue_.front());
    queue_.pop_front();
  }

  // After a sender or permit went: with none left, a waiting receiver gets the held values, else the end.
  void settle_after_sender_locked(std::optional<Waiter<RecvSig>>& rx, std::optional<T>& value,
                                  std::vector<Waiter<ReserveSig>>& granted) {
    if (senders_ == 0 && take_receiver_for_held_locked(rx, value, granted)) return;
    take_receiver_if_ended_locked(rx);
  }

  // A receiver waiting while held values are queued: it is taken out with the oldest. False otherwise.
  bool take_receiver_for_held_locked(std::optional<Waiter<RecvSig>>& rx, std::optional<T>& value,
                                     std::vector<Waiter<ReserveSig>>& granted) {
    if (!receiver_ || queue_.empty()) return false;
    rx.swap(receiver_);
    value.emplace(std::move(queue_.front()));
    queue_.pop_front();
    grant_locked(granted);
    return true;
  }

  void grant_locked(std::vector<Waiter<ReserveSig>>& out) {
    while (!closed_ && !reservers_.empty() && has_room_locked()) {
      ++reserved_;
      ++senders_;
      out.push_back(reservers_.pop_front());
    }
  }

  void finish_grants(std::vector<Waiter<ReserveSig>>& granted) {
    for (auto& w : granted)
      complete(std::move(w), error_code(), std::optional<Permit<T>>(Permit<T>(this->shared_from_this())));
  }

  mutable std::mutex m_;
  Ring<T> queue_;
  const std::size_t capacity_;
  std::size_t reserved_ = 0;  // live permits
  std::size_t senders_ = 0;   // live senders and live permits
  bool closed_ = false;       // no new sends: the receiver closed or is gone
  bool receiver_gone_ = false;
  std::optional<Waiter<RecvSig>> receiver_;
  WaitList<ReserveSig> reservers_;
};

template <class T>
awaitable<std::optional<Permit<T>>> reserve_slot(std::shared_ptr<ChannelState<T>> st) {
  bool closed = false;
  if (auto p = st->try_reserve(closed)) co_return std::move(p);
  if (closed) co_return std::nullopt;
  auto op = wait_on<typename ChannelState<T>::ReserveSig>(st, &ChannelState<T>::reserve_async);
  std::optional<Permit<T>> p = co_await std::move(op);
  co_return p;
}

template <class T>
awaitable<bool> send_bounded(std::shared_ptr<ChannelState<T>> st, T value, Handoff handoff = Handoff::posted) {
  switch (st->try_push(value, true, handoff)) {
    case TrySend::sent: co_return true;
    case TrySend::closed: co_return false;
    case TrySend::full: break;
  }
  auto op = reserve_slot<T>(st);
  std::optional<Permit<T>> permit = co_await std::move(op);
  if (!permit) co_return false;
  permit->send(std::move(value));
  co_return true;
}

template <class T>
awaitable<std::optional<T>> ready_value(T value) {
  co_return std::optional<T>(std::move(value));
}

template <class T>
awaitable<std::optional<T>> recv_value(std::shared_ptr<ChannelState<T>> st) {
  std::optional<T> value;
  if (st->poll(value) != ChannelState<T>::Poll::empty) co_return value;
  auto op = wait_on<typename ChannelState<T>::RecvSig>(st, &ChannelState<T>::recv_async);
  std::optional<T> received = co_await std::move(op);
  co_return received;
}

}  // namespace detail

// Room for one value in a bounded channel; see the top of this file.
template <class T>
class Permit {
 public:
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Sends without waiting; the value is dropped when the receiver is gone by now.
  void send(T value) {
    if (auto st = std::move(st_)) st->send_with_permit(std::move(value));
  }

 private:
  friend class detail::ChannelState<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (auto st = std::move(st_)) st->release_permit();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&& other) noexcept : st_(std::move(other.st_)) { taken_.swap(other.taken_); }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
      taken_.swap(other.taken_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or close() was called) and the queue is drained.
  // One recv at a time.
  awaitable<std::optional<T>> recv() {
    if (!taken_.empty()) return detail::ready_value<T>(std::move(*take()));
    return detail::recv_value<T>(st_);
  }

  // Whether a value is queued now (recv would not wait for it).
  bool has_queued() const { return !taken_.empty() || st_->has_queued(); }

  // A queued value, without waiting. Values are taken from the queue several at a time under one lock and
  // handed out from here, so that a receiver draining a busy channel does not take the senders' lock (and
  // wait for it, as they push) once per value: everything queued of an unbounded channel, at most
  // kTakenAtOnce of a bounded one. Their room goes back to the senders as they are taken, so a bounded
  // channel holds its capacity queued and at most that many more taken, not yet handed out.
  std::optional<T> try_recv() {
    if (taken_.empty() &&
        st_->poll_some(taken_, st_->unbounded() ? SIZE_MAX : kTakenAtOnce) != detail::ChannelState<T>::Poll::value)
      return std::nullopt;
    return take();
  }

  // Refuses new sends (senders fail at once) and keeps what is queued for draining.
  void close() { st_->close(); }

 private:
  void drop() {
    if (auto st = std::move(st_)) st->drop_receiver();
    detail::Ring<T> dropped;
    dropped.swap(taken_);
  }
  std::optional<T> take() {
    std::optional<T> value(std::move(taken_.front()));
    taken_.pop_front();
    return value;
  }
  static constexpr std::size_t kTakenAtOnce = 64;
  std::shared_ptr<detail::ChannelState<T>> st_;
  detail::Ring<T> taken_;  // taken from the queue, not yet handed out
};

// Sender of a bounded channel; copies are further senders.
template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_sender(); }
  MpscSender(const MpscSender& other) : st_(other.st_) {
    if (st_) st_->add_sender();
  }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~MpscSender() {
    if (st_) st_->drop_sender();
  }

  // Waits for room; false when the channel is closed (the value is then dropped).
  awaitable<bool> send(T value) { return detail::send_bounded<T>(st_, std::move(value)); }

  // send() for a task's last step, holding no lock: a waiting receiver may run at once on this thread
  // instead of waking another worker.
  awaitable<bool> send_last(T value) { return detail::send_bounded<T>(st_, std::move(value), detail::Handoff::here); }

  // Sends only when there is room now; `value` is moved from only when the result is `sent`.
  TrySend try_send(T&& value) { return st_->try_push(value, true); }

  // try_send() for a caller holding no lock: a waiting receiver may run at once on this thread, before this
  // returns (as with send_last).
  TrySend try_send_last(T&& value) { return st_->try_push(value, true, detail::Handoff::here); }

  // try_send() that leaves a waiting receiver waiting: the value reaches it at the next wake() or any other
  // send, so a burst of values costs the receiver one wake-up.
  TrySend try_send_held(T&& value) { return st_->try_push(value, true, detail::Handoff::held); }

  // A waiting receiver gets what is queued: on this thread when `here` (as try_send_last: hold no lock),
  // else posted to its executor. Nothing queued or nobody waiting: does nothing.
  void wake(bool here) { st_->wake(here); }

  // Waits for room and holds it; nullopt when the channel is closed.
  awaitable<std::optional<Permit<T>>> reserve() { return detail::reserve_slot<T>(st_); }

  std::optional<Permit<T>> try_reserve() {
    bool closed = false;
    return st_->try_reserve(closed);
  }

  bool is_closed() const { return st_->closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_sender(); }
  UnboundedSender(const UnboundedSender& other) : st_(other.st_) {
    if (st_) st_->add_sender();
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~UnboundedSender() {
    if (st_) st_->drop_sender();
  }

  // Never waits; false when the channel is closed (the value is then dropped).
  bool send(T value) { return st_->try_push(value, false) == TrySend::sent; }

  // Values a sender gathers itself, to queue them with send_held_all.
  using Batch = detail::Ring<T>;

  // Sends every value of `values`, in order, under one lock, leaving a waiting receiver waiting: they reach
  // it at the next wake() or any other send, so a burst costs the receiver one wake-up. `values` is left
  // empty; false when the channel is closed (`values` is then left as it was).
  bool send_held_all(Batch& values) { return st_->append_held(values); }

  // A waiting receiver gets what is queued, posted to its executor; when `here`, run on this thread if its
  // executor allows (as Mpsc's wake: hold no lock). Nothing queued or nobody waiting: does nothing.
  void wake(bool here = false) { st_->wake(here); }

  bool is_closed() const { return st_->closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
struct Mpsc {
  using Sender = MpscSender<T>;
  using Receiver = rt::Receiver<T>;
  using Permit = rt::Permit<T>;

  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("Mpsc capacity must be at least 1");
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender(st), Receiver(st)};
  }
};

template <class T>
struct Unbounded {
  using Sender = UnboundedSender<T>;
  using Receiver = rt::Receiver<T>;

  static std::pair<Sender, Receiver> channel() {
    auto st = std::make_shared<detail::ChannelState<T>>(detail::ChannelState<T>::kUnbounded);
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace qz::rt
