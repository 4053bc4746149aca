#include "support/rt/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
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
    } catch (...) {
      log::error("qz::rt", "handler failed", {log::kv("error", "unknown exception")});
    }
  }
}

}  // namespace

class Core {
 public:
  explicit Core(const RuntimeOptions& opts)
      : workers_(opts.workers != 0 ? opts.workers : usable_cores()),
        blocking_(opts.blocking_threads != 0 ? opts.blocking_threads : std::max<std::size_t>(16, 4 * workers_)),
        grace_(opts.shutdown_grace),
        ctx_(static_cast<int>(workers_)),
        ctx_work_(ctx_.get_executor()),
        pool_work_(pool_.get_executor()) {
    boost::asio::make_service<Service>(ctx_, this);
    for (std::size_t i = 0; i < workers_; ++i)
      threads_.emplace_back(run_loop, std::ref(ctx_), "qz-worker-" + std::to_string(i), true);
    for (std::size_t i = 0; i < blocking_; ++i)
      threads_.emplace_back(run_loop, std::ref(pool_), "qz-blocking-" + std::to_string(i), false);
  }

  ~Core() { shutdown(); }

  // Finds the runtime from any executor on its io_context.
  class Service : public boost::asio::execution_context::service {
   public:
    static inline boost::asio::execution_context::id id;
    explicit Service(boost::asio::execution_context& ctx, Core* core = nullptr) : service(ctx), core(core) {}
    void shutdown() override {}
    Core* core;
  };

  Executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }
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
    ctx_work_.reset();
    pool_work_.reset();
    ctx_.stop();
    pool_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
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

  // ctx_ is declared before pool_ so that it is destroyed last: handlers destroyed with the blocking pool
  // may still post completions to it.
  boost::asio::io_context ctx_;
  boost::asio::io_context pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ctx_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> pool_work_;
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
Executor task_strand(Core* core, const Executor& ex) {
  auto over = [](const auto& inner) -> Executor {
    return boost::asio::make_strand(boost::asio::prefer(inner, boost::asio::execution::relationship.continuation));
  };
  return core ? over(core->context().get_executor()) : over(ex);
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

Runtime::~Runtime() {
  shutdown();
}

boost::asio::any_io_executor Runtime::executor() const { return core_->executor(); }
std::size_t Runtime::worker_count() const { return core_->workers(); }
std::size_t Runtime::blocking_thread_count() const { return core_->blocking(); }

void Runtime::shutdown() {
  detail::forbid_on_worker("Runtime::shutdown");
  core_->shutdown();
}

bool Runtime::on_worker_thread() { return detail::t_on_worker; }

}  // namespace qz::rt
