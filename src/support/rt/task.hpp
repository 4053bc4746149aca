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

template <class T>
class TaskState final : public TaskNode, public std::enable_shared_from_this<TaskState<T>> {
 public:
  using JoinSig = void(error_code);

  TaskState(Executor strand, Core* core, bool log_failures, std::shared_ptr<TaskSet> set = nullptr)
      : strand_(std::move(strand)), core_(core), log_failures_(log_failures), set_(std::move(set)) {}

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Cancellation is emitted on the task's strand and only while the task has not finished: emitting into a
  // finished coroutine's slot could reach handlers of objects already destroyed.
  void abort() override {
    Executor strand;
    {
      std::lock_guard l(m_);
      if (finished_ || abort_requested_) return;
      abort_requested_ = true;
      strand = strand_;
    }
    boost::asio::post(strand, [self = this->shared_from_this()] {
      {
        std::lock_guard l(self->m_);
        if (self->finished_) return;
      }
      self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // `abandoned`: the task never ran or its frame was destroyed by shutdown; not a failure to log.
  // The exception is moved along, never copied: whoever takes it holds its last reference (TSan cannot see
  // the ordering of exception_ptr's reference count inside libstdc++).
  void finish(std::optional<Stored<T>> value, std::exception_ptr error, bool abandoned = false) {
    const bool failed = error && !abandoned;
    const bool cancelled = failed && is_cancellation(error);
    std::string failure = failed && log_failures_ ? describe_failure(error) : std::string();
    std::optional<Waiter<JoinSig>> joiner;
    Executor strand;  // released here: a finished task's handle may outlive the runtime, a strand may not
    std::shared_ptr<TaskSet> set;
    bool log = false;
    {
      std::lock_guard l(m_);
      if (finished_) return;
      finished_ = true;
      value_ = std::move(value);
      error_ = std::move(error);
      joiner.swap(joiner_);
      strand = std::exchange(strand_, Executor());
      set = std::move(set_);
      log = failed && log_failures_ && !(abort_requested_ && cancelled);
    }
    if (log) log_task_failure(failure);  // before anyone learns of the end
    // Out of its group before its joiner resumes: a task that joined it finds it gone.
    if (set) set->task_finished(this);
    done_.notify_all();
    if (joiner) complete(std::move(*joiner), error_code());
    if (core_) untrack_task(*core_, this);
  }

  bool finished() const {
    std::lock_guard l(m_);
    return finished_;
  }

  void add_joiner(Waiter<JoinSig> w) {
    {
      std::unique_lock l(m_);
      if (!finished_ && !joiner_) {
        hook_cancel(w, this->shared_from_this());
        joiner_.emplace(std::move(w));
        return;
      }
    }
    // Finished, or a second concurrent join (which cannot be served: the result goes to one joiner).
    complete(std::move(w), finished() ? error_code() : error_code(boost::asio::error::already_started));
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<JoinSig>> w;
    {
      std::lock_guard l(m_);
      if (!joiner_ || joiner_->id != id) return;
      w.swap(joiner_);
    }
    complete(std::move(*w), aborted());
  }

  void wait_blocking() {
    std::unique_lock l(m_);
    done_.wait(l, [&] { return finished_; });
  }

  // The result, once: the value, or the task's exception rethrown.
  Stored<T> take() {
    std::lock_guard l(m_);
    if (!finished_) throw std::logic_error("task result taken before the task finished");
    if (taken_) throw std::logic_error("task result taken twice");
    taken_ = true;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*value_);
  }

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
  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
  std::optional<Waiter<JoinSig>> joiner_;
};

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, awaitable<T> body) {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value.emplace();
    } else {
      T v = co_await std::move(body);
      value.emplace(std::move(v));
    }
  } catch (...) { error = std::current_exception(); }
  st->finish(std::move(value), std::move(error));
}

// co_spawn's completion handler. Destroyed without being called means the frame was destroyed (runtime
// shutdown): the task is then finished as abandoned, so that joiners and block_on wake up.
//
// It carries the task's cancellation slot itself and deliberately has no associated executor: co_spawn then
// installs a cancellation forwarder that holds no executor (abort() already emits on the strand), so a
// finished task's state keeps no strand alive and its JoinHandle may outlive the runtime.
template <class T>
class TaskCompletion {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit TaskCompletion(std::shared_ptr<TaskState<T>> st) : slot_(st->slot()), st_(std::move(st)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (st_) st_->finish(std::nullopt, aborted_exception(), true);
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(std::exception_ptr error) {
    auto st = std::move(st_);
    // run_task catches everything; this only finishes a task whose body never ran.
    st->finish(std::nullopt, error ? std::move(error) : aborted_exception(), true);
  }

 private:
  cancellation_slot_type slot_;
  std::shared_ptr<TaskState<T>> st_;
};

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
  if (adopter && !adopter->adopt(st)) return nullptr;
  if (core && !track_task(*core, st)) {
    st->finish(std::nullopt, aborted_exception(), true);
    return st;
  }
  boost::asio::co_spawn(strand, run_task<T>(st, std::move(body)), TaskCompletion<T>(st));
  return st;
}

template <class T>
awaitable<T> join_task(std::shared_ptr<TaskState<T>> st) {
  if (!st) throw std::logic_error("join on an empty JoinHandle");
  if (!st->finished()) {
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
        [st](auto h) { st->add_joiner(make_waiter<void(error_code)>(std::move(h))); }, boost::asio::use_awaitable);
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

  void start(Core& core, Waiter<Sig> w);
  // The caller stops waiting; the call itself cannot be interrupted and runs to its end.
  void cancel_waiter(std::uint64_t id);

 protected:
  // Runs the callable and keeps its value; its exception goes to the caller.
  virtual void run_fn() = 0;

 private:
  void run();

  std::mutex m_;
  std::optional<Waiter<Sig>> waiter_;
};

// Resumes the caller once the call has run (rethrowing its exception) or at once when it is cancelled.
awaitable<void> await_blocking_call(std::shared_ptr<BlockingCallBase> call);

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

template <class R>
awaitable<R> await_blocking(std::shared_ptr<TypedBlockingCall<R>> call) {
  co_await await_blocking_call(call);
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
