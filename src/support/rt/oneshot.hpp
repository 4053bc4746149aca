#pragma once
// A single answer from one task to another.
//
//   auto [tx, rx] = rt::Oneshot<Reply>::channel();
//   ... elsewhere: tx.send(reply);
//   Result<Reply> r = co_await rx.recv_for(std::chrono::seconds(60));
//
// Receiving tells three outcomes apart: the answer; an Error of kind `closed` (the sender was dropped without
// sending, or the answer was already taken); an Error of kind `timeout` (recv_for's limit passed; the
// channel stays usable and a later recv can still get the answer).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/error.hpp"
#include "support/rt/detail/wait.hpp"
#include "support/rt/time.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

namespace detail {

template <class T>
class OneshotState : public std::enable_shared_from_this<OneshotState<T>> {
 public:
  using Sig = void(error_code);

  // `value` is moved from only when it was accepted.
  bool send(T& value) {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m_);
      if (receiver_gone_ || sent_) return false;
      value_.emplace(std::move(value));
      sent_ = true;
      w.swap(waiter_);
    }
    if (w) complete(std::move(*w), error_code());
    return true;
  }

  void drop_sender() {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m_);
      sender_gone_ = true;
      w.swap(waiter_);
    }
    if (w) complete(std::move(*w), error_code());
  }

  bool receiver_gone() const {
    std::lock_guard l(m_);
    return receiver_gone_;
  }

  bool ready() const {
    std::lock_guard l(m_);
    return sent_ || sender_gone_;
  }

  void wait_async(Waiter<Sig> w) {
    error_code ec;
    {
      std::lock_guard l(m_);
      if (!sent_ && !sender_gone_) {
        if (!waiter_) {
          hook_cancel(w, this->shared_from_this());
          waiter_.emplace(std::move(w));
          return;
        }
        ec = boost::asio::error::already_started;  // one recv at a time
      }
    }
    complete(std::move(w), ec);
  }

  Result<T> take() {
    std::optional<T> v;
    bool was_sent = false;
    {
      std::lock_guard l(m_);
      v.swap(value_);
      was_sent = sent_;
    }
    if (v) return Result<T>(std::move(*v));
    if (was_sent) return Error(ErrorKind::closed, "oneshot answer already received");
    return Error(ErrorKind::closed, "oneshot sender dropped without answering");
  }

  void drop_receiver() {
    std::optional<T> dropped;
    std::lock_guard l(m_);
    receiver_gone_ = true;
    dropped.swap(value_);
    // `dropped` dies after the lock is released (declared before the guard).
  }

  void cancel_waiter(std::uint64_t id) {
    if (auto w = take_waiter(m_, waiter_, id)) complete(std::move(*w), aborted());
  }

 private:
  mutable std::mutex m_;
  bool sent_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::optional<T> value_;
  std::optional<Waiter<Sig>> waiter_;
};

template <class T>
awaitable<Result<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  if (!st->ready()) {
    auto op = wait_on<typename OneshotState<T>::Sig>(st, &OneshotState<T>::wait_async);
    co_await std::move(op);
  }
  co_return st->take();
}

template <class T>
awaitable<Result<T>> oneshot_recv_for(std::shared_ptr<OneshotState<T>> st, Clock::duration limit) {
  auto op = with_timeout(limit, oneshot_recv<T>(std::move(st)));
  Result<Result<T>> r = co_await std::move(op);
  if (!r) co_return std::move(r).error();
  co_return std::move(r).value();
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Sends the answer (once; the sender is spent afterwards). False when the receiver is gone: the value is
  // then dropped.
  bool send(T value) {
    auto st = std::move(st_);
    return st && st->send(value);
  }

  // The receiver is gone: nobody will read an answer.
  bool is_closed() const { return !st_ || st_->receiver_gone(); }

 private:
  void drop() {
    if (auto st = std::move(st_)) st->drop_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The answer, or `closed`.
  awaitable<Result<T>> recv() { return detail::oneshot_recv<T>(st_); }

  // The answer, `closed`, or `timeout` once `limit` has passed.
  template <class Rep, class Period>
  awaitable<Result<T>> recv_for(std::chrono::duration<Rep, Period> limit) {
    return detail::oneshot_recv_for<T>(st_, saturate(limit));
  }

 private:
  void drop() {
    if (auto st = std::move(st_)) st->drop_receiver();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
struct Oneshot {
  using Sender = OneshotSender<T>;
  using Receiver = OneshotReceiver<T>;

  static std::pair<Sender, Receiver> channel() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace qz::rt
