// A serial queue of our own over one worker: its state is a shared_ptr of its own, not an Asio strand's
// implementation (which lives in a service of the io_context and must go before the io_context does).
//
// The one rule: at most one drain of a queue is posted or running at a time (`scheduled_`), and only the drain
// runs the queue's jobs, so no two jobs of one queue overlap. A drain destroyed unrun (the runtime shut its
// workers down) drops the queue's jobs then, while the io_context they may use still exists; from then on a
// job queued is dropped at once.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/rt/detail/core.hpp"
#include "support/rt/strand.hpp"

namespace qz::rt {
namespace detail {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

// A queued function, moved in and run once.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void run() {
    auto impl = std::move(impl_);
    impl->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { std::move(f)(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class SerialState;
// The queue whose drain runs on this thread now: a dispatch from one of its jobs runs inline.
thread_local const SerialState* t_draining = nullptr;

class SerialState : public std::enable_shared_from_this<SerialState> {
 public:
  // The most jobs whose room a drained queue keeps.
  static constexpr std::size_t kKeptJobs = 64;

  SerialState(Executor inner, asio::execution_context& context) : inner_(std::move(inner)), context_(context) {}

  asio::execution_context& context() const noexcept { return context_; }

  void push(Job job, bool may_run_here) {
    if (may_run_here && t_draining == this) {
      job.run();
      return;
    }
    {
      std::unique_lock l(m_);
      if (dropped_) {
        l.unlock();
        return;  // `job` goes here, outside the lock
      }
      queue_.push_back(std::move(job));
      if (scheduled_) return;
      scheduled_ = true;
    }
    schedule();
  }

 private:
  // Posted to the worker; runs the jobs queued when it starts, then posts itself again for any queued
  // meanwhile, so one busy queue does not keep the worker's other work waiting.
  class Drain {
   public:
    explicit Drain(std::shared_ptr<SerialState> s) : s_(std::move(s)) {}
    Drain(Drain&& o) noexcept : s_(std::move(o.s_)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (s_) s_->drop_all();
    }
    void operator()() {
      auto s = std::move(s_);
      s->drain();
    }

   private:
    std::shared_ptr<SerialState> s_;
  };

  void schedule() { asio::post(inner_, Drain(shared_from_this())); }

  void drain() {
    std::vector<Job> batch;
    {
      std::lock_guard l(m_);
      batch.swap(queue_);
    }
    std::size_t next = 0;  // the first job of the batch not taken yet
    // However the batch ends (a job may throw into the worker's loop), what it did not run goes back in
    // front, and the queue is scheduled again or marked idle.
    struct Exit {
      SerialState& s;
      std::vector<Job>& batch;
      const std::size_t& next;
      const SerialState* outer;
      ~Exit() {
        t_draining = outer;
        bool again = false;
        {
          std::lock_guard l(s.m_);
          if (next < batch.size()) {
            s.queue_.insert(s.queue_.begin(),
                            std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
                            std::make_move_iterator(batch.end()));
          } else if (s.queue_.empty() && batch.capacity() <= kKeptJobs) {
            // A small batch's room is kept for the next: a busy chat does not allocate on every drain.
            batch.clear();
            s.queue_.swap(batch);
          }
          again = !s.queue_.empty() && !s.dropped_;
          if (!again) s.scheduled_ = false;
        }
        if (again) s.schedule();
      }
    } exit{*this, batch, next, t_draining};
    t_draining = this;
    while (next < batch.size()) {
      Job job = std::move(batch[next++]);
      job.run();
    }
  }

  void drop_all() {
    std::vector<Job> gone;
    std::lock_guard l(m_);
    dropped_ = true;
    scheduled_ = false;
    gone.swap(queue_);
    // `gone` is destroyed after the lock is released (declared first): a job's end may queue another.
  }

  const Executor inner_;
  asio::execution_context& context_;
  std::mutex m_;
  // Empty until the first job: an idle queue (most loaded chats') holds no room for jobs.
  std::vector<Job> queue_;
  bool scheduled_ = false;
  bool dropped_ = false;
};

// The executor handed out: a copy shares the queue. `possibly_` is set on a copy asked for blocking.possibly
// (a dispatch): its jobs then run inline when the caller is on this queue already.
class SerialExecutor {
 public:
  SerialExecutor(std::shared_ptr<SerialState> s, bool possibly) noexcept : s_(std::move(s)), possibly_(possibly) {}

  asio::execution_context& query(execution::context_t) const noexcept { return s_->context(); }
  execution::blocking_t query(execution::blocking_t) const noexcept {
    return possibly_ ? execution::blocking_t(execution::blocking.possibly)
                     : execution::blocking_t(execution::blocking.never);
  }
  SerialExecutor require(execution::blocking_t::never_t) const noexcept { return {s_, false}; }
  SerialExecutor require(execution::blocking_t::possibly_t) const noexcept { return {s_, true}; }

  template <class F>
  void execute(F&& f) const {
    s_->push(Job(std::decay_t<F>(std::forward<F>(f))), possibly_);
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.s_ == b.s_ && a.possibly_ == b.possibly_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

  bool draining_here() const noexcept { return t_draining == s_.get(); }

 private:
  std::shared_ptr<SerialState> s_;
  bool possibly_;
};

}  // namespace
}  // namespace detail

Executor make_serial(const Executor& ex) {
  namespace asio = boost::asio;
  auto& context = asio::query(ex, asio::execution::context);
  // Untracked: a copy of the worker's executor kept past the runtime's end must not count as its work.
  Executor inner = detail::core_of(ex) ? Executor(static_cast<asio::io_context&>(context).get_executor())
                                       : Executor(asio::prefer(ex, asio::execution::outstanding_work.untracked));
  return Executor(detail::SerialExecutor(std::make_shared<detail::SerialState>(std::move(inner), context), false));
}

bool running_on(const Executor& serial) {
  const auto* queue = serial.target<detail::SerialExecutor>();
  return queue != nullptr && queue->draining_here();
}

}  // namespace qz::rt
