#include "support/rt/group.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/log.hpp"
#include "support/rt/detail/made_once.hpp"
#include "support/rt/detail/wait.hpp"
#include "support/rt/runtime.hpp"

namespace qz::rt {
namespace detail {

// The group's tasks and those waiting for them to end. The rules of wait.hpp hold: the state sits behind
// `m_`, and waiters are completed by posting, after `m_` is released. A task is aborted outside `m_` too
// (abort takes the task's own lock).
class GroupState final : public TaskSet, public std::enable_shared_from_this<GroupState> {
 public:
  using Sig = void(error_code);

  bool adopt(const std::shared_ptr<TaskNode>& task) override {
    std::lock_guard l(m_);
    if (closed_) return false;
    tasks_.emplace(task.get(), task);
    return true;
  }

  void task_finished(const TaskNode* task) override {
    std::list<Waiter<Sig>> woken;
    {
      std::lock_guard l(m_);
      tasks_.erase(task);
      if (!tasks_.empty()) return;
      woken = waiters_.take_all();
      empty_.notify_all();
    }
    for (auto& w : woken) complete(std::move(w), error_code());
  }

  // Refuses new tasks from now on; with `abort`, aborts the running ones.
  void close(bool abort) {
    std::vector<std::shared_ptr<TaskNode>> running;
    {
      std::lock_guard l(m_);
      closed_ = true;
      if (abort) {
        running.reserve(tasks_.size());
        for (const auto& [ptr, task] : tasks_) running.push_back(task);
      }
    }
    for (auto& t : running) t->abort();
  }

  // Completes `w` once no task runs.
  void wait_empty(Waiter<Sig> w) {
    {
      std::lock_guard l(m_);
      if (!tasks_.empty()) {
        hook_cancel(w, shared_from_this());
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

  // False when tasks still ran at the deadline.
  bool wait_empty_blocking(std::chrono::milliseconds grace) {
    std::unique_lock l(m_);
    if (empty_.wait_for(l, grace, [&] { return tasks_.empty(); })) return true;
    log::warn("qz::rt", "group tasks still running after their stop", {log::kv("tasks", tasks_.size())});
    return false;
  }

  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard l(m_);
    return tasks_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable empty_;
  bool closed_ = false;
  std::unordered_map<const TaskNode*, std::shared_ptr<TaskNode>> tasks_;
  WaitList<Sig> waiters_;
};

std::shared_ptr<TaskSet> as_task_set(const std::shared_ptr<GroupState>& st) { return st; }

namespace {

awaitable<void> close_and_wait(std::shared_ptr<GroupState> st, bool abort) {
  st->close(abort);
  auto op = wait_on<GroupState::Sig>(st, &GroupState::wait_empty);
  co_await std::move(op);
}

awaitable<void> wait_idle(std::shared_ptr<GroupState> st) {
  auto op = wait_on<GroupState::Sig>(st, &GroupState::wait_empty);
  co_await std::move(op);
}

}  // namespace
}  // namespace detail

TaskGroup::TaskGroup() = default;

TaskGroup::~TaskGroup() {
  // A group that never started a task has nothing to stop, and nobody can start one in it any more.
  auto st = st_.peek();
  if (!st) return;
  if (Runtime::on_worker_thread()) {
    st->close(true);
    return;
  }
  stop_blocking();
}

std::shared_ptr<detail::GroupState> TaskGroup::state() { return st_.get(); }

awaitable<void> TaskGroup::stop() { return detail::close_and_wait(state(), true); }

awaitable<void> TaskGroup::drain() { return detail::close_and_wait(state(), false); }

awaitable<void> TaskGroup::idle() { return detail::wait_idle(state()); }

void TaskGroup::stop_blocking(std::chrono::milliseconds grace) {
  detail::forbid_on_worker("TaskGroup::stop_blocking");
  auto st = state();
  st->close(true);
  st->wait_empty_blocking(grace);
}

bool TaskGroup::stopped() const {
  auto st = st_.peek();
  return st && st->closed();
}

std::size_t TaskGroup::size() const {
  auto st = st_.peek();
  return st ? st->size() : 0;
}

}  // namespace qz::rt
