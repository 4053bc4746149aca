#pragma once
// The account's clock in tests: wall and steady time the test sets, and sleeps that are recorded and end only
// when the test releases them, in the order they began.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/proc_helpers.hpp"
#include "daemon/account/account.hpp"
#include "support/rt/watch.hpp"

namespace qz::testing {

class FakeClock : public account::Clock {
 public:
  std::uint64_t wall_ms() const override { return wall.load(); }
  rt::Clock::time_point now() const override { return base_ + std::chrono::milliseconds(steady.load()); }
  rt::awaitable<void> sleep(std::chrono::milliseconds d) override {
    std::size_t mine = 0;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      mine = sleeps_.size();
    }
    auto rx = gate_.subscribe();
    while (rx.get() < mine)
      if (!co_await rx.changed()) co_return;  // the clock is gone
  }

  // Ends the oldest sleep not yet ended.
  void release() {
    std::lock_guard lock(mu_);
    gate_.send(gate_.get() + 1);
  }
  // Waits until `n` sleeps have begun.
  bool began(std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu_);
      return sleeps_.size() >= n;
    });
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // The last sleep begun.
  std::chrono::milliseconds last() {
    std::lock_guard lock(mu_);
    return sleeps_.back();
  }

  std::atomic<std::uint64_t> wall{1'800'000'000'000};
  std::atomic<std::int64_t> steady{0};

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  rt::Clock::time_point base_ = rt::Clock::now();
  rt::WatchSender<std::uint64_t> gate_ = rt::Watch<std::uint64_t>::channel(0).first;
};

}  // namespace qz::testing
