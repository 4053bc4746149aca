#pragma once
// State that several tasks share, kept on a strand of its own instead of behind locks.
//
//   rt::Executor strand = rt::make_strand(ex);              // one per piece of shared state
//   int n = co_await rt::on_strand(strand, count(state));   // every step of count() runs on the strand
//   rt::post_to(strand, [state] { state->step(); });        // from a plain callback, without waiting
//
// The state is touched only by code running on its strand, so no two of those steps overlap and no lock is
// needed. A coroutine on the strand may suspend and other work on the strand runs meanwhile: each step must
// leave the state whole before its co_await. Cancelling the caller of on_strand cancels the operation
// (delivered on the strand, between its steps); the caller resumes on its own executor with the operation's
// value or exception.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/rt/detail/core.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

// A new strand over the runtime that runs `ex` (or over `ex` itself outside a runtime). It uses its
// io_context's machinery: no copy of it may outlive the runtime.
inline Executor make_strand(const Executor& ex) { return detail::task_strand(detail::core_of(ex), ex); }

// The same order and the same calls, over a queue of its own (serial.cpp) on the worker that runs `ex`: a
// copy may outlive the runtime, so state that goes whenever its last user lets go (a chat) can keep one.
// What was queued and never ran is dropped when the runtime stops its workers; nothing may be queued on it
// once the runtime is gone. A dispatch from a step already on it runs inline, as on a strand.
Executor make_serial(const Executor& ex);

// Whether the caller is a step of `serial` (a queue of make_serial) now: work for its state may then run in
// place instead of hopping onto it. False for any other executor.
bool running_on(const Executor& serial);

namespace detail {

// The cancellation of one on_strand operation. The caller's cancellation crosses to the strand holding this
// (not co_spawn's own forwarder, which keeps only a pointer into the caller's slot: that is freed once the
// caller resumes, and a crossing still queued then would use it) and is emitted only while the operation
// runs. Touched on the strand only.
struct StrandCancel {
  boost::asio::cancellation_signal signal;
  bool running = true;
};

// What an operation on a strand ends with: its value, or its exception moved along, never copied, so the
// caller holds its last reference (TSan cannot see the ordering of exception_ptr's count in libstdc++).
template <class T>
struct StrandOutcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

// Runs `op`, then marks it ended, on the strand. co_spawn hands a default-made value along with an
// exception, and copies the exception: both come back inside the value instead.
template <class T>
awaitable<StrandOutcome<T>> strand_part(std::shared_ptr<StrandCancel> cancel, awaitable<T> op) {
  struct Ended {
    StrandCancel& c;
    ~Ended() { c.running = false; }
  } ended{*cancel};
  StrandOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace(true);
    } else {
      T value = co_await std::move(op);
      out.value.emplace(std::move(value));
    }
  } catch (...) { out.error = std::current_exception(); }
  co_return std::move(out);
}

}  // namespace detail

// Runs `op` on `strand` as a part of the calling task (not a task of its own: it ends with its caller).
template <class T>
awaitable<T> on_strand(Executor strand, awaitable<T> op) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<detail::StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  struct Forwarding {
    asio::cancellation_slot slot;
    ~Forwarding() {
      if (slot.is_connected()) slot.clear();
    }
  } forwarding{caller};
  if (caller.is_connected())
    caller.assign([cancel, strand](asio::cancellation_type type) {
      asio::post(strand, [cancel, type] {
        if (cancel->running) cancel->signal.emit(type);
      });
    });
  auto running = asio::co_spawn(strand, detail::strand_part<T>(cancel, std::move(op)),
                                asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
  // The signal goes on the strand, after what is queued there: co_spawn's forwarder may have queued a step
  // that still points into it.
  struct Release {
    Executor strand;
    std::shared_ptr<detail::StrandCancel> cancel;
    ~Release() {
      if (cancel) asio::post(strand, [c = std::move(cancel)] {});
    }
  } release{strand, cancel};
  cancel.reset();
  detail::StrandOutcome<T> out = co_await std::move(running);
  if (out.error) std::rethrow_exception(std::move(out.error));
  if constexpr (!std::is_void_v<T>) co_return std::move(*out.value);
}

// Queues `fn` to run on `strand` after what is queued there already. Dropped unrun when the runtime stops
// first.
template <class F>
void post_to(const Executor& strand, F fn) {
  boost::asio::post(strand, std::move(fn));
}

}  // namespace qz::rt
