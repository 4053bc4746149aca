#pragma once
// The threads tool calls run on (each blocks on the daemon for as long as its request takes, a `wait` up to
// 50 s): at most a fixed number at once, the calls beyond them waiting their turn in the order they came.
// A thread is started only when a call finds every live one busy. A thread with no call waiting stays
// for a short while for the next one (a client's calls come in runs, and starting a thread costs more
// than the call itself), then ends. Every thread is joined by this owner: a finished one at the next
// start, the rest by join_all() or its destructor, which end the idle ones at once, so nothing a call does
// outlives the server that started it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qz::mcp {

// Harnesses issue a handful of tool calls at once and only one `wait` can block for long (the daemon
// refuses a second at once), so sixteen threads never make an ordinary call wait behind others, while a
// flood of calls costs sixteen stacks rather than one per call.
inline constexpr std::size_t kCallThreads = 16;
// How long an idle thread waits for another call before it ends.
inline constexpr std::chrono::milliseconds kCallThreadLinger{1000};

class CallThreads {
 public:
  explicit CallThreads(std::size_t threads = kCallThreads, const char* name = "qz-mcp-call",
                       std::chrono::milliseconds linger = kCallThreadLinger);
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs `work` on one of the threads (named as given to the constructor, at most 15 bytes), at once when
  // one is free or can be started, else after the calls queued before it. Never blocks.
  void start(std::function<void()> work);
  // Waits until every call started so far has run and every thread has ended.
  void join_all();
  // Calls started and not yet finished, running or waiting.
  std::size_t size() const;

 private:
  struct Thread {
    std::thread thread;
    bool done = false;  // under mu_: it has taken its last call
  };
  void serve(Thread* self);
  // Joins the threads that have ended.
  void reap();

  const std::size_t limit_;
  const char* const name_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // no thread left running
  std::condition_variable work_;  // a call is waiting, or the idle threads are to end
  std::size_t joining_ = 0;       // join_all() calls under way: idle threads end at once
  std::deque<std::function<void()>> waiting_;
  std::size_t running_calls_ = 0;
  std::size_t live_ = 0;  // threads not yet done
  std::list<Thread> threads_;
};

}  // namespace qz::mcp
