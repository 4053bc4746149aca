#include "support/rt/task.hpp"

#include "support/log.hpp"

namespace qz::rt {

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) { return false; }
}

std::string describe_failure(std::exception_ptr error) {
  if (!error) return {};
  if (is_cancellation(error)) return "task was cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return e.what(); } catch (...) {
    return "task failed with an exception of unknown type";
  }
}

namespace detail {

void log_task_failure(const std::string& failure) { log::error("qz::rt", "task failed", {log::kv("error", failure)}); }

void log_blocking_failure(std::string_view message, const std::string& failure) {
  log::error("qz::rt", message, {log::kv("error", failure)});
}

void TaskStateBase::abort() {
  Executor strand;
  {
    std::lock_guard l(m_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    strand = strand_;
  }
  boost::asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard l(self->m_);
      if (self->finished_) return;
    }
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskStateBase::finish(std::exception_ptr error, bool abandoned) {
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

bool TaskStateBase::finished() const {
  std::lock_guard l(m_);
  return finished_;
}

void TaskStateBase::add_joiner(Waiter<JoinSig> w) {
  {
    std::unique_lock l(m_);
    if (!finished_ && !joiner_) {
      hook_cancel(w, shared_from_this());
      joiner_.emplace(std::move(w));
      return;
    }
  }
  // Finished, or a second concurrent join (which cannot be served: the result goes to one joiner).
  complete(std::move(w), finished() ? error_code() : error_code(boost::asio::error::already_started));
}

void TaskStateBase::cancel_waiter(std::uint64_t id) {
  if (auto w = take_waiter(m_, joiner_, id)) complete(std::move(*w), aborted());
}

void TaskStateBase::wait_blocking() {
  std::unique_lock l(m_);
  done_.wait(l, [&] { return finished_; });
}

void TaskStateBase::take_checked() {
  std::lock_guard l(m_);
  if (!finished_) throw std::logic_error("task result taken before the task finished");
  if (taken_) throw std::logic_error("task result taken twice");
  taken_ = true;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

namespace {

// co_spawn's completion handler. Destroyed without being called means the frame was destroyed (runtime
// shutdown): the task is then finished as abandoned, so that joiners and block_on wake up.
//
// It carries the task's cancellation slot itself and deliberately has no associated executor: co_spawn then
// installs a cancellation forwarder that holds no executor (abort() already emits on the strand), so a
// finished task's state keeps no strand alive and its JoinHandle may outlive the runtime.
class TaskCompletion {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit TaskCompletion(std::shared_ptr<TaskStateBase> st) : slot_(st->slot()), st_(std::move(st)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (st_) st_->finish(aborted_exception(), true);
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(std::exception_ptr error) {
    auto st = std::move(st_);
    // run_task catches everything and finishes the task itself; this only finishes a task whose body never
    // ran. The abort's exception is made only then: its message is looked up in the C library's localized
    // error texts, which costs more than the rest of a short task's end.
    if (!error && st->finished()) return;
    st->finish(error ? std::move(error) : aborted_exception(), true);
  }

 private:
  cancellation_slot_type slot_;
  std::shared_ptr<TaskStateBase> st_;
};

}  // namespace

Admission admit_task(const std::shared_ptr<TaskStateBase>& st, TaskSet* adopter, Core* core) {
  if (adopter && !adopter->adopt(st)) return Admission::refused;
  if (core && !track_task(*core, st)) {
    st->finish(aborted_exception(), true);
    return Admission::ended;
  }
  return Admission::run;
}

void spawn_task(const Executor& strand, awaitable<void> body, std::shared_ptr<TaskStateBase> st) {
  boost::asio::co_spawn(strand, std::move(body), TaskCompletion(std::move(st)));
}

void BlockingCallBase::start(Waiter<Sig> w) {
  {
    std::lock_guard l(m_);
    hook_cancel(w, shared_from_this());
    waiter_.emplace(std::move(w));
  }
  post_blocking(*core_, [self = shared_from_this()] { self->run(); });
}

void BlockingCallBase::cancel_waiter(std::uint64_t id) {
  if (auto w = take_waiter(m_, waiter_, id)) complete(std::move(*w), aborted_exception());
}

void BlockingCallBase::run() {
  std::exception_ptr error;
  try {
    run_fn();
  } catch (...) { error = std::current_exception(); }
  std::optional<Waiter<Sig>> w;
  {
    std::lock_guard l(m_);
    w.swap(waiter_);
  }
  if (w) complete(std::move(*w), std::move(error));
  else if (error)
    log_blocking_failure("blocking call failed after its caller stopped waiting", describe_failure(error));
}

Core& blocking_core(const Executor& ex) {
  Core* core = core_of(ex);
  if (core == nullptr) throw std::logic_error("spawn_blocking outside a qz runtime");
  return *core;
}

}  // namespace detail
}  // namespace qz::rt
