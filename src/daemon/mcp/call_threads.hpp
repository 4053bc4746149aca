#pragma once
// The owner of the threads tool calls run on (each blocks on the daemon for as long as its request takes, a
// `wait` up to 50 s). Every thread it starts is joined by it: a finished one at the next start, the rest by
// join_all() or its destructor, so nothing a call does outlives the server that started it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qz::mcp {

class CallThreads {
 public:
  CallThreads() = default;
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs `work` on a thread of its own (named `name`, at most 15 bytes).
  void start(const char* name, std::function<void()> work);
  // Waits until every thread started so far has ended.
  void join_all();
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads that have finished their work.
  void reap();

  mutable std::mutex mu_;
  std::list<Running> running_;
};

}  // namespace qz::mcp
