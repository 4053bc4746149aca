#pragma once
// Shared by the runtime tests: a runtime per test, a captured log, and small helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::rt::testing {

using namespace std::chrono_literals;

// Log lines, captured process-wide (the sink is installed once, before any runtime thread exists).
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture;
      log::install_for_test("info", false, [cap](std::string_view line) {
        std::lock_guard l(cap->m_);
        cap->lines_.emplace_back(line);
      });
      return cap;
    }();
    return *c;
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
  }
  // Lines containing every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

class RtTest : public ::testing::Test {
 protected:
  // One worker makes the order in which tasks reach a wait queue deterministic: a task runs until it
  // suspends before any other task runs.
  explicit RtTest(std::size_t workers = 4) {
    LogCapture::get().clear();
    runtime_ = std::make_unique<Runtime>(RuntimeOptions{.workers = workers, .blocking_threads = 4});
  }

  ~RtTest() override {
    runtime_.reset();
    // A handler invoked twice throws from the worker's loop and is logged there.
    EXPECT_EQ(LogCapture::get().count({"handler failed"}), 0u);
  }

  Runtime& runtime() { return *runtime_; }
  Executor ex() { return runtime_->executor(); }

  // Runs `task` as a task of the test. The test's group is stopped only after the runtime, so the task
  // runs until the test ends (or the runtime stops it), whether or not its handle is kept.
  template <class Task>
  auto spawn(const Executor& on, Task task) {
    return tasks_.spawn(on, std::move(task));
  }

  template <class Task>
  auto run(Task task) {
    return block_on(*runtime_, std::move(task));
  }

  std::unique_ptr<Runtime> runtime_;
  TaskGroup tasks_;  // destroyed after the destructor has shut the runtime down
};

class RtSingleWorkerTest : public RtTest {
 protected:
  RtSingleWorkerTest() : RtTest(1) {}
};

inline bool is_aborted(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Polls `pred` on the test thread (never inside a task) for up to ten seconds: a loaded machine is slow.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = Clock::now() + 10s;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lets every task that is ready run until it suspends (with one worker: all of them, in order).
inline awaitable<void> settle() {
  for (int i = 0; i < 8; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
  co_await sleep_for(std::chrono::milliseconds(1));
}

}  // namespace qz::rt::testing
