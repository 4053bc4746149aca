#include "daemon/mcp/output_queue.hpp"

#include <string>
#include <utility>

#include "sys/fd.hpp"

namespace qz::mcp {

bool Written::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void Written::settle(bool written) {
  std::lock_guard lock(mu_);
  if (state_ == 0) state_ = written ? 1 : 2;
  cv_.notify_all();
}

void OutputQueue::push(std::string frame, std::shared_ptr<Written> signal) {
  {
    std::lock_guard lock(mu_);
    if (!broken_) {
      entries_.push_back({std::move(frame), std::move(signal)});
      cv_.notify_all();
      return;
    }
  }
  if (signal) signal->settle(false);
}

void OutputQueue::hold() {
  std::lock_guard lock(mu_);
  ++holders_;
}

void OutputQueue::release() {
  std::lock_guard lock(mu_);
  --holders_;
  cv_.notify_all();
}

void OutputQueue::abandon() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    dropped.swap(entries_);
    cv_.notify_all();
  }
  for (auto& d : dropped)
    if (d.signal) d.signal->settle(false);
}

void OutputQueue::write_until_done() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return broken_ || !entries_.empty() || holders_ <= 0; });
      if (broken_ || entries_.empty()) return;
      e = std::move(entries_.front());
      entries_.pop_front();
    }
    e.frame.push_back('\n');
    if (!sys::write_all(fd_, e.frame).ok()) {
      std::deque<Entry> dropped;
      {
        std::lock_guard lock(mu_);
        broken_ = true;
        dropped.swap(entries_);
      }
      if (e.signal) e.signal->settle(false);
      for (auto& d : dropped)
        if (d.signal) d.signal->settle(false);
      return;
    }
    if (e.signal) e.signal->settle(true);
  }
}

}  // namespace qz::mcp
