#include "daemon/mcp/output_queue.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace qz::mcp {
namespace {

// The frame and its line feed, whole; false when a write fails or takes nothing.
bool write_line(int fd, std::string_view frame) {
  static const char kNewline = '\n';
  const std::size_t total = frame.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec parts[2];
    int n = 0;
    if (done < frame.size()) parts[n++] = {const_cast<char*>(frame.data() + done), frame.size() - done};
    parts[n++] = {const_cast<char*>(&kNewline), 1};
    ssize_t wrote = ::writev(fd, parts, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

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
    if (!write_line(fd_, e.frame)) {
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
