#pragma once
// Wait queues of the runtime's primitives. Every primitive keeps these rules:
// - its state sits behind one std::mutex; a waiter is added to or taken out of a queue only under it;
// - a waiter taken out is completed after that mutex is released, by posting its handler to the waiter's own
//   executor: never inline, so a waker never runs the woken task's code, and no lock is held while foreign
//   code (a handler, a value's destructor) runs; the one exception is complete_here, for a sender that
//   holds no lock and whose caller expects the receiver to run (Mpsc send_last, try_send_last, wake);
// - a cancelled waiter is looked up by its id, which is never reused; a waiter that was already taken out is
//   not found, so every waiter completes exactly once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/rt/types.hpp"

namespace qz::rt::detail {

using boost::system::error_code;

inline error_code aborted() { return boost::asio::error::operation_aborted; }

// A value slot for `T` that also works for void.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline std::uint64_t next_waiter_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A type-erased completion handler. Boost 1.81's any_completion_handler recurses forever on move assignment,
// so this wrapper only ever move-constructs it.
template <class Sig>
class Handler {
 public:
  Handler() = default;
  // clang-format off
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Handler>)
  explicit Handler(H&& h) : h_(std::forward<H>(h)) {}
  // clang-format on
  Handler(Handler&& other) noexcept : h_(std::move(other.h_)) {}
  Handler& operator=(Handler&& other) noexcept {
    boost::asio::any_completion_handler<Sig> taken(std::move(other.h_));
    h_.swap(taken);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(h_); }
  boost::asio::cancellation_slot cancellation_slot() const { return h_.get_cancellation_slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(h_)(std::forward<Args>(args)...);
  }

 private:
  boost::asio::any_completion_handler<Sig> h_;
};

template <class Sig>
struct Waiter {
  std::uint64_t id = 0;
  std::size_t tag = 0;  // what the waiter asks for: a permit count, reader or writer, ...
  Executor ex;
  Handler<Sig> handler;
};

template <class Sig, class H>
Waiter<Sig> make_waiter(H&& h, std::size_t tag = 0) {
  Waiter<Sig> w;
  w.id = next_waiter_id();
  w.tag = tag;
  w.ex = boost::asio::get_associated_executor(h);
  w.handler = Handler<Sig>(std::forward<H>(h));
  return w;
}

// Completes a waiter by posting its handler with `args` to the waiter's executor.
template <class Sig, class... Args>
void complete(Waiter<Sig>&& w, Args&&... args) {
  auto ex = std::move(w.ex);
  boost::asio::post(ex, [h = std::move(w.handler), ... a = std::forward<Args>(args)]() mutable { h(std::move(a)...); });
}

// Completes a waiter on the caller's thread when its executor allows it (a worker of the same runtime, the
// waiter's strand idle), else by posting. Only for a caller that holds no lock and whose step ends with this
// call, such as a task's last send: the woken task's code then runs inside the caller's step.
template <class Sig, class... Args>
void complete_here(Waiter<Sig>&& w, Args&&... args) {
  auto ex = std::move(w.ex);
  boost::asio::dispatch(ex,
                        [h = std::move(w.handler), ... a = std::forward<Args>(args)]() mutable { h(std::move(a)...); });
}

// Installed in a waiter's cancellation slot: calls State::cancel_waiter(id). It holds the state weakly (a
// waiter never keeps its primitive alive) and finds nothing once the waiter has been taken out.
template <class State>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  void operator()(boost::asio::cancellation_type_t) {
    if (auto st = state_.lock()) st->cancel_waiter(id_);
  }

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

// Any cancellation type removes a waiter: waiting has no side effect to undo. Called before the waiter is
// queued, from the initiating task (which owns the slot).
template <class State, class Sig>
void hook_cancel(Waiter<Sig>& w, const std::shared_ptr<State>& state) {
  auto slot = w.handler.cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelHook<State>>(std::weak_ptr<State>(state), w.id);
}

// The waiter a cancellation names, taken out of a one-waiter slot under the state's lock `m`; none once it was
// taken out (woken, or cancelled already).
template <class Sig>
std::optional<Waiter<Sig>> take_waiter(std::mutex& m, std::optional<Waiter<Sig>>& slot, std::uint64_t id) {
  std::lock_guard l(m);
  if (!slot || slot->id != id) return std::nullopt;
  return std::exchange(slot, std::nullopt);
}

// The awaitable of one wait: `(state.*start)(waiter)` queues the waiter or completes it.
template <class Sig, class State, class Owner>
auto wait_on(std::shared_ptr<State> st, void (Owner::*start)(Waiter<Sig>), std::size_t tag = 0) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
      [st = std::move(st), start, tag](auto h) { ((*st).*start)(make_waiter<Sig>(std::move(h), tag)); },
      boost::asio::use_awaitable);
}

// FIFO queue of waiters; removal by id for cancellation.
template <class Sig>
class WaitList {
 public:
  using Item = Waiter<Sig>;

  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  Item& front() { return q_.front(); }
  void push(Item w) { q_.push_back(std::move(w)); }
  Item pop_front() {
    Item w = std::move(q_.front());
    q_.pop_front();
    return w;
  }
  std::optional<Item> remove(std::uint64_t id) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->id != id) continue;
      std::optional<Item> w(std::move(*it));
      q_.erase(it);
      return w;
    }
    return std::nullopt;
  }
  std::list<Item> take_all() { return std::exchange(q_, {}); }

 private:
  std::list<Item> q_;
};

}  // namespace qz::rt::detail
