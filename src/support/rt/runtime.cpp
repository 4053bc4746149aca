#include "support/rt/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/log.hpp"
#include "support/rt/detail/core.hpp"
#include "support/rt/workers.hpp"

namespace qz::rt {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace detail {
namespace {

thread_local bool t_on_worker = false;

void run_loop(boost::asio::io_context& ctx, std::string name, bool worker) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  t_on_worker = worker;
  // A handler that throws must not take a worker (and with it the daemon) down.
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log::error("qz::rt", "handler failed", {log::kv("error", e.what())});
    } catch (...) { log::error("qz::rt", "handler failed", {log::kv("error", "unknown exception")}); }
  }
}

}  // namespace

// An io_context whose services can be shut down ahead of its destruction: a runtime's contexts are all shut
// down before any is destroyed, since a handler destroyed with one may own an I/O object of another.
class Context : public boost::asio::io_context {
 public:
  explicit Context(int concurrency_hint) : io_context(concurrency_hint) {}
  void shut_down() { shutdown(); }
};

class Core {
 public:
  explicit Core(const RuntimeOptions& opts)
      : workers_(opts.workers != 0 ? opts.workers : usable_cores()),
        blocking_(opts.blocking_threads != 0 ? opts.blocking_threads : std::max<std::size_t>(16, 4 * workers_)),
        grace_(opts.shutdown_grace),
        pool_(static_cast<int>(blocking_)),
        pool_work_(pool_.get_executor()) {
    // One reactor per worker, each run by its own thread alone: an event wakes only the worker whose
    // context it is on. A shared context's scheduler wakes a second worker for every event the first takes.
    for (std::size_t i = 0; i < workers_; ++i) {
      auto& ctx = *contexts_.emplace_back(std::make_unique<Context>(1));
      boost::asio::make_service<Service>(ctx, this);
      ctx_work_.emplace_back(ctx.get_executor());
      make_reactor(ctx);
    }
    make_reactor(pool_);
    for (std::size_t i = 0; i < workers_; ++i)
      threads_.emplace_back(run_loop, std::ref(*contexts_[i]), "qz-worker-" + std::to_string(i), true);
    for (std::size_t i = 0; i < blocking_; ++i)
      threads_.emplace_back(run_loop, std::ref(pool_), "qz-blocking-" + std::to_string(i), false);
  }

  // A context's reactor takes three descriptors, and Asio makes it with the context's first timer or
  // socket: made then, a daemon out of descriptors would fail that operation with an exception from inside
  // Asio (an accepted connection's move to its worker, a timeout's timer). Made now, at start, a later
  // operation needs only its own descriptors, and their errors are its errors.
  static void make_reactor(boost::asio::io_context& ctx) { boost::asio::steady_timer first(ctx); }

  ~Core() {
    shutdown();
    pool_.shut_down();
    for (auto& ctx : contexts_) ctx->shut_down();
  }

  // Finds the runtime from any executor on one of its io_contexts.
  class Service : public boost::asio::execution_context::service {
   public:
    static inline boost::asio::execution_context::id id;
    explicit Service(boost::asio::execution_context& ctx, Core* core = nullptr) : service(ctx), core(core) {}
    void shutdown() override {}
    Core* core;
  };

  // The workers in turn, so that work started from outside them is shared out; the one after when the
  // turn falls on `besides`'s (the only worker stays itself).
  Executor next_executor(const boost::asio::execution_context* besides = nullptr) {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_;
    if (contexts_[i].get() == besides) i = (i + 1) % workers_;
    return contexts_[i]->get_executor();
  }
  std::size_t workers() const { return workers_; }
  std::size_t blocking() const { return blocking_; }

  bool track(const std::shared_ptr<TaskNode>& t) {
    std::lock_guard l(m_);
    if (shutting_down_) return false;
    tasks_.emplace(t.get(), t);
    return true;
  }

  void untrack(const TaskNode* t) {
    std::lock_guard l(m_);
    tasks_.erase(t);
    if (tasks_.empty()) idle_.notify_all();
  }

  void post_blocking(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

  void shutdown() {
    std::vector<std::shared_ptr<TaskNode>> live;
    {
      std::lock_guard l(m_);
      if (stopped_) return;
      stopped_ = true;
      shutting_down_ = true;
      for (auto& [ptr, weak] : tasks_)
        if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    for (auto& t : live) t->abort();
    live.clear();
    {
      std::unique_lock l(m_);
      if (!idle_.wait_for(l, grace_, [&] { return tasks_.empty(); }))
        log::warn("qz::rt", "tasks still running at shutdown", {log::kv("tasks", tasks_.size())});
    }
    ctx_work_.clear();
    pool_work_.reset();
    for (auto& ctx : contexts_) ctx->stop();
    pool_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const std::size_t workers_;
  const std::size_t blocking_;
  const std::chrono::milliseconds grace_;

  // The task registry is declared before the io_contexts: destroying them destroys task frames, which
  // unregister themselves.
  std::mutex m_;
  std::condition_variable idle_;
  bool shutting_down_ = false;
  bool stopped_ = false;
  std::unordered_map<const TaskNode*, std::weak_ptr<TaskNode>> tasks_;

  // The workers' contexts are declared before pool_ so that they are destroyed last: handlers destroyed with
  // the blocking pool may still post completions to them.
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<std::size_t> next_{0};
  Context pool_;
  std::vector<WorkGuard> ctx_work_;
  std::optional<WorkGuard> pool_work_;
  std::vector<std::thread> threads_;
};

Core* core_of(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<Core::Service>(ctx)) return nullptr;
  return boost::asio::use_service<Core::Service>(ctx).core;
}

// A runtime's strands sit over the io_context's own executor type, not the type-erased one: the strand then
// queries and rebinds a plain executor each time it runs, where an erased one costs a heap allocation per
// hand-off.
// A strand stays on the worker of the executor it is made from: a connection's tasks stay on its worker.
Executor task_strand(Core* core, const Executor& ex) {
  auto over = [](const auto& inner) -> Executor {
    return boost::asio::make_strand(boost::asio::prefer(inner, boost::asio::execution::relationship.continuation));
  };
  if (core) {
    auto& ctx = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
    return over(ctx.get_executor());
  }
  return over(ex);
}
bool track_task(Core& core, const std::shared_ptr<TaskNode>& task) { return core.track(task); }
void untrack_task(Core& core, const TaskNode* task) { core.untrack(task); }
void post_blocking(Core& core, std::function<void()> job) { core.post_blocking(std::move(job)); }

void forbid_on_worker(std::string_view what) {
  if (!t_on_worker) return;
  std::string msg = std::string(what) + " called on a runtime worker thread";
  log::error("qz::rt", msg);
  std::fprintf(stderr, "qz::rt: %s\n", msg.c_str());
  std::abort();
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : core_(std::make_unique<detail::Core>(options)) {}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() const { return core_->next_executor(); }

Executor next_worker(const Executor& ex) {
  detail::Core* core = detail::core_of(ex);
  return core ? core->next_executor() : ex;
}
Executor other_worker(const Executor& ex) {
  detail::Core* core = detail::core_of(ex);
  if (!core) return ex;
  return core->next_executor(&boost::asio::query(ex, boost::asio::execution::context));
}
std::size_t Runtime::worker_count() const { return core_->workers(); }
std::size_t Runtime::blocking_thread_count() const { return core_->blocking(); }

void Runtime::shutdown() {
  detail::forbid_on_worker("Runtime::shutdown");
  core_->shutdown();
}

bool Runtime::on_worker_thread() { return detail::t_on_worker; }

}  // namespace qz::rt
