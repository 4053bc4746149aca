#pragma once
// The latest value of something, watched by many tasks.
//
//   auto [tx, rx] = rt::Watch<Status>::channel(Status{});
//   tx.send(next);                        // replaces the value and wakes every watcher
//   while (co_await rx.changed()) use(rx.get());
//
// Each receiver remembers the version it has seen; changed() returns true as soon as a newer one exists
// (intermediate values may be skipped: only the latest is kept) and false once the sender is gone and the
// receiver has seen the last value.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "support/rt/detail/wait.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

namespace detail {

template <class T>
class WatchState : public std::enable_shared_from_this<WatchState<T>> {
 public:
  using Sig = void(error_code);

  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void send(T value) {
    std::list<Waiter<Sig>> woken;
    {
      std::lock_guard l(m_);
      std::swap(value_, value);  // the old value dies after the lock is released
      ++version_;
      woken = waiters_.take_all();
    }
    for (auto& w : woken) complete(std::move(w), error_code());
  }

  void close() {
    std::list<Waiter<Sig>> woken;
    {
      std::lock_guard l(m_);
      closed_ = true;
      woken = waiters_.take_all();
    }
    for (auto& w : woken) complete(std::move(w), error_code());
  }

  T get() const {
    std::lock_guard l(m_);
    return value_;
  }

  T get(std::uint64_t& version) const {
    std::lock_guard l(m_);
    version = version_;
    return value_;
  }

  std::uint64_t version(bool& closed) const {
    std::lock_guard l(m_);
    closed = closed_;
    return version_;
  }

  void add_receiver() {
    std::lock_guard l(m_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard l(m_);
    --receivers_;
  }
  std::size_t receivers() const {
    std::lock_guard l(m_);
    return receivers_;
  }

  // The waiter's tag is the version its receiver has seen.
  void wait_async(Waiter<Sig> w) {
    {
      std::lock_guard l(m_);
      if (version_ == w.tag && !closed_) {
        hook_cancel(w, this->shared_from_this());
        waiters_.push(std::move(w));
        return;
      }
    }
    complete(std::move(w), error_code());
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m_);
      w = waiters_.remove(id);
    }
    if (w) complete(std::move(*w), aborted());
  }

 private:
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 1;
  bool closed_ = false;
  std::size_t receivers_ = 0;
  WaitList<Sig> waiters_;
};

template <class T>
awaitable<bool> watch_changed(std::shared_ptr<WatchState<T>> st, std::shared_ptr<std::uint64_t> seen) {
  for (;;) {
    bool closed = false;
    const std::uint64_t version = st->version(closed);
    if (version != *seen) {
      *seen = version;
      co_return true;
    }
    if (closed) co_return false;
    auto op = wait_on<typename WatchState<T>::Sig>(st, &WatchState<T>::wait_async, *seen);
    co_await std::move(op);
  }
}

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(std::make_shared<std::uint64_t>(seen)) {
    st_->add_receiver();
  }
  WatchReceiver(const WatchReceiver& other)
      : st_(other.st_), seen_(other.st_ ? std::make_shared<std::uint64_t>(*other.seen_) : nullptr) {
    if (st_) st_->add_receiver();
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(st_, other.st_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) st_->drop_receiver();
  }

  // The current value (whether seen or not).
  T get() const { return st_->get(); }
  // The current value, marked as seen.
  T get_and_update() { return st_->get(*seen_); }
  bool has_changed() const {
    bool closed = false;
    return st_->version(closed) != *seen_;
  }
  // Waits for a value newer than the last one seen and marks it seen: true; false when the sender is gone
  // and nothing newer is left. One changed() at a time per receiver.
  awaitable<bool> changed() { return detail::watch_changed<T>(st_, seen_); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<std::uint64_t> seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value (also when nobody watches) and wakes every waiting receiver.
  void send(T value) { st_->send(std::move(value)); }
  T get() const { return st_->get(); }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    bool closed = false;
    return WatchReceiver<T>(st_, st_->version(closed));
  }
  std::size_t receiver_count() const { return st_->receivers(); }

 private:
  void close() {
    if (auto st = std::move(st_)) st->close();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;

  static std::pair<Sender, Receiver> channel(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {Sender(st), Receiver(st, 1)};
  }
};

}  // namespace qz::rt
