#include "daemon/mcp/call_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace qz::mcp {

CallThreads::CallThreads(std::size_t threads, const char* name, std::chrono::milliseconds linger)
    : limit_(std::max<std::size_t>(threads, 1)), name_(name), linger_(linger) {}

CallThreads::~CallThreads() { join_all(); }

void CallThreads::start(std::function<void()> work) {
  reap();
  std::unique_lock lock(mu_);
  waiting_.push_back(std::move(work));
  // A live thread without a call takes a waiting one before it ends. It is woken once the lock is let go,
  // or it wakes only to wait for the lock.
  const std::size_t free = live_ - running_calls_;
  if (live_ >= limit_ || free >= waiting_.size()) {
    lock.unlock();
    if (free > 0) work_.notify_one();
    return;
  }
  if (free > 0) work_.notify_one();
  ++live_;
  Thread* t = &threads_.emplace_back();
  // Started under the lock: the thread cannot look at its own entry before it is complete.
  t->thread = std::thread([this, t] { serve(t); });
}

void CallThreads::serve(Thread* self) {
  ::pthread_setname_np(::pthread_self(), name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (waiting_.empty()) {
      if (joining_ > 0) break;
      // Checked again under the lock when the wait runs out: a call queued meanwhile is still taken.
      if (!work_.wait_for(lock, linger_, [&] { return !waiting_.empty() || joining_ > 0; })) break;
      continue;
    }
    auto work = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_calls_;
    lock.unlock();
    work();
    work = nullptr;  // released outside the lock
    lock.lock();
    --running_calls_;
  }
  self->done = true;
  if (--live_ == 0) idle_.notify_all();
}

void CallThreads::reap() {
  std::list<Thread> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  // They have taken their last call: each join only waits for the thread's last instructions.
  for (auto& t : ended) t.thread.join();
}

void CallThreads::join_all() {
  {
    std::unique_lock lock(mu_);
    ++joining_;
    work_.notify_all();
    idle_.wait(lock, [&] { return live_ == 0; });
    --joining_;
  }
  reap();
}

std::size_t CallThreads::size() const {
  std::lock_guard lock(mu_);
  return running_calls_ + waiting_.size();
}

}  // namespace qz::mcp
