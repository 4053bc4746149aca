#include "daemon/mcp/call_threads.hpp"

#include <pthread.h>

#include <utility>

namespace qz::mcp {

CallThreads::~CallThreads() { join_all(); }

void CallThreads::start(const char* name, std::function<void()> work) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([name, done, work = std::move(work)] {
    ::pthread_setname_np(::pthread_self(), name);
    work();
    done->store(true);
  });
  std::lock_guard lock(mu_);
  running_.push_back({std::move(t), std::move(done)});
}

void CallThreads::reap() {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), running_, it);
      it = next;
    }
  }
  // Their work is over: each join only waits for the thread's last instructions.
  for (auto& r : finished) r.thread.join();
}

void CallThreads::join_all() {
  for (;;) {
    std::list<Running> all;
    {
      std::lock_guard lock(mu_);
      if (running_.empty()) return;
      all.swap(running_);
    }
    for (auto& r : all) r.thread.join();
  }
}

std::size_t CallThreads::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace qz::mcp
