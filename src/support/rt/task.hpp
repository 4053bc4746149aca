#pragma once
// Tasks: JoinHandle, TaskGroup::spawn, block_on and spawn_blocking.
//
// Every spawned task runs on a strand of its own over the runtime's workers, so a task's steps never overlap,
// and cancellation (abort, a timeout) is delivered between its steps, never concurrently with them.

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/rt/detail/core.hpp"
#include "support/rt/detail/wait.hpp"
#include "support/rt/group.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

// The text for a task's failure: the exception's message, or "task was cancelled" when the task ended
// through cancellation (abort, runtime shutdown, or a cancelled blocking call).
std::string describe_failure(std::exception_ptr error);

namespace detail {

void log_task_failure(const std::string& failure);
void log_blocking_failure(std::string_view message, const std::string& failure);

inline std::exception_ptr aborted_exception() {
  return std::make_exception_ptr(boost::system::system_error(aborted()));
}

// A task's state apart from its value: its strand, cancellation, joiner and end. Compiled once; the value's
// type only reaches TaskState<T>.
class TaskStateBase : public TaskNode, public std::enable_shared_from_this<TaskStateBase> {
 public:
  using JoinSig = void(error_code);

  TaskStateBase(Executor strand, Core* core, bool log_failures, std::shared_ptr<TaskSet> set)
      : strand_(std::move(strand)), core_(core), log_failures_(log_failures), set_(std::move(set)) {}

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Cancellation is emitted on the task's strand and only while the task has not finished: emitting into a
  // finished coroutine's slot could reach handlers of objects already destroyed.
  void abort() override;

  // `abandoned`: the task never ran or its frame was destroyed by shutdown; not a failure to log. A task
  // that ran keeps its value (TaskState<T>::keep) before it ends here.
  // The exception is moved along, never copied: whoever takes it holds its last reference (TSan cannot see
  // the ordering of exception_ptr's reference count inside libstdc++).
  void finish(std::exception_ptr error, bool abandoned = false);

  bool finished() const;
  void add_joiner(Waiter<JoinSig> w);
  void cancel_waiter(std::uint64_t id);
  void wait_blocking();

 protected:
  // Once, after the end: rethrows the task's exception, else lets the caller take the value.
  void take_checked();

 private:
  Executor strand_;  // until finished
  Core* const core_;
  const bool log_failures_;
  std::shared_ptr<TaskSet> set_;             // until finished
  boost::asio::cancellation_signal signal_;  // used on strand_ only

  mutable std::mutex m_;
  std::condition_variable done_;
  bool finished_ = false;
  bool abort_requested_ = false;
  bool taken_ = false;
  std::exception_ptr error_;
  std::optional<Waiter<JoinSig>> joiner_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;

  // Called once, by the task's body as it ends, before finish(): nobody reads the value before the end.
  void keep(Stored<T> value) { value_.emplace(std::move(value)); }

  // The result, once: the value, or the task's exception rethrown.
  Stored<T> take() {
    take_checked();
    return std::move(*value_);
  }

 private:
  std::optional<Stored<T>> value_;
};

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, awaitable<T> body) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->keep({});
    } else {
      T v = co_await std::move(body);
      st->keep(std::move(v));
    }
  } catch (...) { error = std::current_exception(); }
  st->finish(std::move(error));
}

enum class Admission { refused, ended, run };

// Adopts (with a set) and tracks a task that has not started: `refused` when the set did not adopt it,
// `ended` when the runtime is shutting down (the task is then finished as abandoned).
Admission admit_task(const std::shared_ptr<TaskStateBase>& st, TaskSet* adopter, Core* core);

// Starts a task's body on its strand; the completion finishes the task if the body never ran.
void spawn_task(const Executor& strand, awaitable<void> body, std::shared_ptr<TaskStateBase> st);

// Starts `body` as a task; with a `set`, only when the set adopts it (else nothing starts and the answer is
// null). Called holding no lock: the task's first step may run on this thread before this returns.
template <class T>
std::shared_ptr<TaskState<T>> start_task(const Executor& ex, awaitable<T> body, bool log_failures,
                                         std::shared_ptr<TaskSet> set = nullptr) {
  Core* core = core_of(ex);
  // A task woken from a worker runs next on that worker (the waker's step ends first) instead of waking an
  // idle one; what piles up there is shared out as the worker takes it.
  Executor strand = task_strand(core, ex);
  TaskSet* adopter = set.get();
  auto st = std::make_shared<TaskState<T>>(strand, core, log_failures, std::move(set));
  switch (admit_task(st, adopter, core)) {
    case Admission::refused:
      return nullptr;
    case Admission::ended:
      return st;
    case Admission::run:
      break;
  }
  spawn_task(strand, run_task<T>(st, std::move(body)), st);
  return st;
}

template <class T>
awaitable<T> join_task(std::shared_ptr<TaskState<T>> st) {
  if (!st) throw std::logic_error("join on an empty JoinHandle");
  if (!st->finished()) {
    // Through the base: one wait for every value type. Cancelling it leaves the task alone.
    auto op = wait_on<TaskStateBase::JoinSig>(std::shared_ptr<TaskStateBase>(st), &TaskStateBase::add_joiner);
    co_await std::move(op);
  }
  if constexpr (std::is_void_v<T>) {
    st->take();
  } else {
    T v = st->take();
    co_return v;
  }
}

// Keeps a callable (and what it captured) alive in the frame for as long as the awaitable it made runs.
template <class F>
auto call_owned(F fn) -> std::invoke_result_t<F&> {
  using A = std::invoke_result_t<F&>;
  using T = typename A::value_type;
  if constexpr (std::is_void_v<T>) {
    co_await fn();
  } else {
    T v = co_await fn();
    co_return v;
  }
}

// What a blocking call does apart from running its callable: the caller's waiter, its cancellation and the
// hand-off to the pool. Compiled once: only the callable's own step and the result's type are templates.
class BlockingCallBase : public std::enable_shared_from_this<BlockingCallBase> {
 public:
  using Sig = void(std::exception_ptr);

  virtual ~BlockingCallBase() = default;

  // Where the call runs: its caller's runtime (blocking_core), named before `start`.
  void run_on(Core& core) { core_ = &core; }
  void start(Waiter<Sig> w);
  // The caller stops waiting; the call itself cannot be interrupted and runs to its end.
  void cancel_waiter(std::uint64_t id);

 protected:
  // Runs the callable and keeps its value; its exception goes to the caller.
  virtual void run_fn() = 0;

 private:
  void run();

  Core* core_ = nullptr;
  std::mutex m_;
  std::optional<Waiter<Sig>> waiter_;
};

// The runtime a blocking call runs on, from its caller's executor; throws outside a qz runtime.
Core& blocking_core(const Executor& ex);

template <class R>
class TypedBlockingCall : public BlockingCallBase {
 public:
  // Read by the caller only after the call resumed it: run_fn wrote it before handing the waiter back.
  Stored<R> take() { return std::move(*value_); }

 protected:
  std::optional<Stored<R>> value_;
};

template <class F, class R>
class BlockingCall final : public TypedBlockingCall<R> {
 public:
  explicit BlockingCall(F fn) : fn_(std::move(fn)) {}

 private:
  void run_fn() override {
    if constexpr (std::is_void_v<R>) {
      fn_();
      this->value_.emplace();
    } else {
      this->value_.emplace(fn_());
    }
  }

  F fn_;
};

// Resumes the caller once the call has run (rethrowing its exception) or at once when it is cancelled.
template <class R>
awaitable<R> await_blocking(std::shared_ptr<TypedBlockingCall<R>> call) {
  call->run_on(blocking_core(co_await boost::asio::this_coro::executor));
  // Through the base: one wait for every result type.
  auto op = wait_on<BlockingCallBase::Sig>(std::shared_ptr<BlockingCallBase>(call), &BlockingCallBase::start);
  co_await std::move(op);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return call->take();
  }
}

}  // namespace detail

// A spawned task's handle. Dropping it leaves the task running: its group owns it, not the handle.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Waits for the task and returns its result or rethrows its exception; a task ended by abort() gives
  // system_error(operation_aborted). The result can be taken once. Cancelling the join leaves the task alone.
  awaitable<T> join() { return detail::join_task<T>(st_); }

  // Cancels the task at its current or next suspension point (it sees operation_aborted there). No effect
  // on a finished task.
  void abort() {
    if (st_) st_->abort();
  }

  bool is_finished() const { return !st_ || st_->finished(); }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
JoinHandle<T> TaskGroup::spawn(const Executor& ex, awaitable<T> task) {
  return JoinHandle<T>(detail::start_task<T>(ex, std::move(task), true, detail::as_task_set(state())));
}

template <detail::TaskFactory F>
auto TaskGroup::spawn(const Executor& ex, F factory) {
  return spawn(ex, detail::call_owned(std::move(factory)));
}

// Runs `task` on the runtime and blocks the calling plain thread until it ends; returns its result or
// rethrows its exception (operation_aborted when the runtime shut down first). Aborts the process when
// called on a worker thread, where it could deadlock the runtime.
template <class T>
T block_on(const Executor& ex, awaitable<T> task) {
  detail::forbid_on_worker("block_on");
  auto st = detail::start_task<T>(ex, std::move(task), false);
  st->wait_blocking();
  if constexpr (std::is_void_v<T>) {
    st->take();
  } else {
    return st->take();
  }
}

template <detail::TaskFactory F>
auto block_on(const Executor& ex, F factory) {
  return block_on(ex, detail::call_owned(std::move(factory)));
}

template <class Task>
auto block_on(Runtime& rt, Task task) {
  return block_on(rt.executor(), std::move(task));
}

// Runs `fn` on the runtime's blocking pool and resumes the caller on its own executor with fn's result, or
// rethrows fn's exception. Cancelling the caller resumes it at once with operation_aborted; fn itself still
// runs to its end and its result is dropped (an exception from it is then logged).
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
awaitable<R> spawn_blocking(F fn) {
  return detail::await_blocking<R>(std::make_shared<detail::BlockingCall<F, R>>(std::move(fn)));
}

// Runs `fn` on the blocking pool without waiting for it: for destructors and other places that cannot
// await (a guard whose release needs I/O). An exception from fn is logged.
template <class F>
void post_blocking(const Executor& ex, F fn) {
  detail::Core* core = detail::core_of(ex);
  if (core == nullptr) throw std::logic_error("post_blocking outside a qz runtime");
  detail::post_blocking(*core, [fn = std::make_shared<F>(std::move(fn))] {
    try {
      (*fn)();
    } catch (...) { detail::log_blocking_failure("blocking call failed", describe_failure(std::current_exception())); }
  });
}

}  // namespace qz::rt
